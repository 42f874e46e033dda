/*
 * Checks the readers for a host description, its set of GPUs and the OpenCL data within them. A
 * GPU element in COPROC_SET fills a record for its vendor (nvidia, amd or intel) and adds a
 * general entry behind the CPU in slot 0, so the tests look at both places. They also cover the
 * values derived after reading, such as peak speed, available memory and version numbers, and the
 * fixed limits beyond which further items are read but not stored.
 */
#include "records/host_description.h"

#include <gtest/gtest.h>

#include <string>

#include "records_test_util.h"
#include "xml/error_codes.h"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Benchmark figures are stored without their sign, so -2.5e9 comes out as 2.5e9, and figures not
// given are 0. The CPU feature list is turned to lower case, which lets later lookups use one
// spelling.
TEST(HostDescription, BenchmarksAndFeatures) {
    struct Case {
        const char* element;
        double fpops, iops, membw;
    };
    const Case cases[] = {
        {"<p_fpops>-2.5e9</p_fpops>", 2.5e9, 0, 0},
        {"<p_iops>-7</p_iops><p_membw>-1e3</p_membw>", 0, 7, 1e3},
        {"<p_fpops>3e9</p_fpops>", 3e9, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        HOST_DESCRIPTION h;
        XmlDoc d(std::string("<host_info>") + c.element + "</host_info><next/>");
        ASSERT_EQ(h.read_xml(d.xp), 0);
        EXPECT_DOUBLE_EQ(h.p_fpops, c.fpops);
        EXPECT_DOUBLE_EQ(h.p_iops, c.iops);
        EXPECT_DOUBLE_EQ(h.p_membw, c.membw);
        EXPECT_EQ(d.next(), "next/");
    }

    HOST_DESCRIPTION h;
    XmlDoc d("<host_info><p_features>FPU SSE2 VMX</p_features></host_info>");
    ASSERT_EQ(h.read_xml(d.xp), 0);
    EXPECT_STREQ(h.p_features, "fpu sse2 vmx");
}

// The restricted mode takes more than speeds: host_cpid, p_calculated and the VM extensions flag
// are read in both modes. The remaining fields stay blank or 0.
TEST(HostDescription, BenchmarksOnlyReadsTheBenchmarkFigures) {
    const std::string text =
        "<host_info><p_ncpus>8</p_ncpus><p_fpops>1e9</p_fpops><host_cpid>abc</host_cpid>"
        "<p_features>svm</p_features><p_calculated>17</p_calculated>"
        "<p_vm_extensions_disabled>1</p_vm_extensions_disabled><os_name>Linux</os_name>"
        "<coprocs><coproc_ati><name>x</name></coproc_ati></coprocs></host_info>";
    for (bool benchmarks_only : {true, false}) {
        SCOPED_TRACE(benchmarks_only);
        HOST_DESCRIPTION h;
        XmlDoc d(text);
        ASSERT_EQ(h.read_xml(d.xp, benchmarks_only), 0);
        EXPECT_DOUBLE_EQ(h.p_fpops, 1e9);
        EXPECT_STREQ(h.host_cpid, "abc");
        EXPECT_DOUBLE_EQ(h.p_calculated, 17);
        EXPECT_TRUE(h.p_vm_extensions_disabled);
        EXPECT_EQ(h.p_ncpus, benchmarks_only ? 0 : 8);
        EXPECT_STREQ(h.p_features, benchmarks_only ? "" : "svm");
        EXPECT_STREQ(h.os_name, benchmarks_only ? "" : "Linux");
        // In full mode the count is 2, the CPU plus the ATI card. In restricted mode it is 0,
        // because even the CPU entry is added only when the coprocs element is read.
        EXPECT_EQ(h.coprocs.count, benchmarks_only ? 0 : 2);
    }
}

// As with the preferences, the value read before the input ran out is kept although the call
// reports an error.
TEST(HostDescription, EndsWithoutEndTag) {
    HOST_DESCRIPTION h;
    XmlDoc d("<host_info><p_ncpus>8</p_ncpus>");
    EXPECT_EQ(h.read_xml(d.xp), RC_BAD_XML);
    EXPECT_EQ(h.p_ncpus, 8);
}

TEST(HostDescription, OpenclCpuPlatforms) {
    const std::string good =
        "<opencl_cpu_prop><platform_vendor>V</platform_vendor><opencl_cpu_info>"
        "<name>cpu</name><max_compute_units>4</max_compute_units></opencl_cpu_info>"
        "</opencl_cpu_prop>";
    const std::string no_vendor =
        "<opencl_cpu_prop><opencl_cpu_info><name>lost</name></opencl_cpu_info></opencl_cpu_prop>";
    HOST_DESCRIPTION h;
    // The record without a vendor goes first, so if it were kept it would occupy slot 0 and fail
    // the checks below. Of the five good records four are stored; the fifth is dropped without an
    // error, and p_ncpus behind it is still read.
    XmlDoc d("<host_info>" + no_vendor + repeat(good, 5) + "<p_ncpus>2</p_ncpus></host_info>");
    ASSERT_EQ(h.read_xml(d.xp), 0);
    EXPECT_EQ(h.opencl_cpu_count, 4);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "V");
    EXPECT_STREQ(h.opencl_cpu_prop[0].opencl_cpu_info.name, "cpu");
    EXPECT_EQ(h.opencl_cpu_prop[3].opencl_cpu_info.max_compute_units, 4);
    EXPECT_EQ(h.p_ncpus, 2);
}

// Reads a single GPU element and returns the speed from entry 1, the first slot after the CPU. The
// ASSERT macros cannot be used in a function that returns a value, hence the explicit count test
// before the entry is touched. No row expects -1, so that result fails the comparison in the
// caller too.
double peak_of(const std::string& element, const char* type) {
    COPROC_SET set;
    XmlDoc d("<coprocs>" + element + "</coprocs>");
    EXPECT_EQ(set.read_xml(d.xp), 0);
    EXPECT_EQ(set.count, 2);
    if (set.count != 2) return -1;
    EXPECT_STREQ(set.entries[1].type, type);
    return set.entries[1].peak_flops;
}

// The rows show the order of preference for NVIDIA: a given peak_flops wins, then the native clock
// and processor count, then the OpenCL units and clock, and last a fixed 5e10. ATI likewise falls
// back from native figures to OpenCL to 5e10, and Intel from OpenCL to 4.5e10.
TEST(CoprocSet, PeakSpeedEstimates) {
    struct Case {
        const char* element;
        const char* type;
        double flops;
    };
    // For NVIDIA the clock is scaled by 1000 and the cores per processor depend on the major and
    // minor numbers: 2.1 uses 48, so 1500000 x 1000 x 16 x 48 x 2 is 2.304e12. With major 3 the
    // figure is 192, which gives 9.216e12. For ATI, 20 x 64 x 5 x 850 x 1e6 is 5.44e12. For Intel,
    // 24 units x 8 x 1150 x 1e6 is 2.208e11.
    const Case cases[] = {
        {"<coproc_cuda><clockRate>1500000</clockRate><multiProcessorCount>16</"
         "multiProcessorCount><major>2</major><minor>1</minor></coproc_cuda>",
         "NVIDIA", 2.304e12},
        {"<coproc_cuda><clockRate>1500000</clockRate><multiProcessorCount>16</"
         "multiProcessorCount><major>3</major></coproc_cuda>",
         "NVIDIA", 9.216e12},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</"
         "multiProcessorCount><major>2</major><minor>0</minor></coproc_cuda>",
         "NVIDIA", 2.0 * 32 * 1e6 * 1000 * 2},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</"
         "multiProcessorCount><major>1</major></coproc_cuda>",
         "NVIDIA", 3.0 * 8 * 1e6 * 1000 * 2},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</"
         "multiProcessorCount><major>5</major></coproc_cuda>",
         "NVIDIA", 2.0 * 128 * 1e6 * 1000 * 2},
        {"<coproc_cuda><coproc_opencl><max_compute_units>10</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_cuda>",
         "NVIDIA", 1.6e11},
        {"<coproc_cuda><name>bare</name></coproc_cuda>", "NVIDIA", 5e10},
        {"<coproc_cuda><peak_flops>123</peak_flops><clockRate>1</clockRate></coproc_cuda>",
         "NVIDIA", 123},
        {"<coproc_ati><numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock></coproc_ati>",
         "ATI", 5.44e12},
        // 1000 x 1000 x 5 x 1000 wraps in 32 bits.
        {"<coproc_ati><numberOfSIMD>1000</numberOfSIMD><wavefrontSize>1000</wavefrontSize>"
         "<engineClock>1000</engineClock></coproc_ati>",
         "ATI", (5000000000.0 - 4294967296.0) * 1e6},
        {"<coproc_ati><coproc_opencl><max_compute_units>20</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_ati>",
         "ATI", 1.6e12},
        {"<coproc_ati></coproc_ati>", "ATI", 5e10},
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>24</max_compute_units>"
         "<max_clock_frequency>1150</max_clock_frequency></coproc_opencl></coproc_intel_gpu>",
         "intel_gpu", 2.208e11},
        // 100000 x 10000 x 8 wraps in 32 bits.
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>100000</max_compute_units>"
         "<max_clock_frequency>10000</max_clock_frequency></coproc_opencl></coproc_intel_gpu>",
         "intel_gpu", (8e9 - 4294967296.0) * 1e6},
        {"<coproc_intel_gpu><name>hd</name></coproc_intel_gpu>", "intel_gpu", 4.5e10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_DOUBLE_EQ(peak_of(c.element, c.type), c.flops);
    }
}

TEST(CoprocSet, VendorFiguresAndDerivedValues) {
    COPROC_SET set;
    XmlDoc d(
        "<coprocs>"
        "<coproc_ati><CALVersion>1.4.1848</CALVersion><localRAM>1024</localRAM>"
        "<doublePrecision>2</doublePrecision><have_cal>1</have_cal><count>2</count>"
        "<estimated_delay>3.5</estimated_delay></coproc_ati>"
        "<coproc_cuda><totalGlobalMem>4096</totalGlobalMem><maxThreadsDim>1024 512 64"
        "</maxThreadsDim><maxGridSize>65535 65535 1</maxGridSize><have_cuda/>"
        "<pci_info><bus_id>3</bus_id><device_id>1</device_id><domain_id>2</domain_id></pci_info>"
        "</coproc_cuda>"
        "<coproc_intel_gpu><version>9.17</version><available_ram>0</available_ram>"
        "</coproc_intel_gpu>"
        "</coprocs>");
    ASSERT_EQ(set.read_xml(d.xp), 0);
    // One CPU entry plus three cards. The cards keep document order, so ATI is entry 1 and NVIDIA
    // entry 2, whatever their vendor.
    ASSERT_EQ(set.count, 4);
    EXPECT_STREQ(set.entries[0].type, "CPU");
    // The three parts are packed as major x 10000000 + minor x 10000 + the last number: 10000000 +
    // 40000 + 1848.
    EXPECT_EQ(set.amd.version_num, 10041848);
    // Without an available_ram element the value comes from localRAM, scaled by 1048576: 1024
    // becomes 1073741824.
    EXPECT_DOUBLE_EQ(set.amd.available_ram, 1073741824.0);
    EXPECT_TRUE(set.amd.doublePrecision);
    EXPECT_TRUE(set.entries[1].have_cal);
    EXPECT_EQ(set.entries[1].count, 2);
    EXPECT_DOUBLE_EQ(set.entries[1].estimated_delay, 3.5);
    // NVIDIA falls back on totalGlobalMem, which is taken as it is, without the scaling used for
    // ATI.
    EXPECT_DOUBLE_EQ(set.nvidia.available_ram, 4096);
    // The value -1 stands for a delay that was not given, which keeps it distinct from a real
    // delay of 0.
    EXPECT_DOUBLE_EQ(set.nvidia.estimated_delay, -1);
    EXPECT_TRUE(set.entries[2].have_cuda);
    EXPECT_EQ(set.nvidia.maxThreadsDim[0], 1024);
    EXPECT_EQ(set.nvidia.maxThreadsDim[1], 512);
    EXPECT_EQ(set.nvidia.maxThreadsDim[2], 64);
    EXPECT_EQ(set.nvidia.maxGridSize[2], 1);
    ASSERT_EQ(set.entries[2].pci_info_count, 1);
    EXPECT_EQ(set.entries[2].pci_info[0].bus_id, 3);
    EXPECT_EQ(set.entries[2].pci_info[0].device_id, 1);
    EXPECT_EQ(set.entries[2].pci_info[0].domain_id, 2);
    EXPECT_STREQ(set.intel.version, "9.17");
    EXPECT_DOUBLE_EQ(set.intel.available_ram, 0);
}

// Fewer than three numbers leave version_num at 0, and the read of the set still succeeds. An
// incomplete "1.4" is not packed as if the last part were 0.
TEST(CoprocSet, CalVersionNeedsThreeNumbers) {
    for (const char* v : {"1.4", "x.y.z", ""}) {
        SCOPED_TRACE(v);
        COPROC_SET set;
        XmlDoc d(std::string("<coprocs><coproc_ati><CALVersion>") + v +
                 "</CALVersion></coproc_ati></coprocs>");
        ASSERT_EQ(set.read_xml(d.xp), 0);
        EXPECT_EQ(set.amd.version_num, 0);
    }
}

// The CPU uses one of the eight entries, so seven of the nine cards fit. The other two are still
// parsed to their end tags and still overwrite the vendor record, which is why its name need not
// match the last entry.
TEST(CoprocSet, AtMostEightEntriesAndSixtyFourPciLocations) {
    std::string pci;
    for (int i = 0; i < 70; ++i) {
        pci += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    std::string gpus;
    for (int i = 0; i < 9; ++i) {
        gpus += "<coproc_cuda><name>g" + std::to_string(i) + "</name>" + pci + "</coproc_cuda>";
    }
    COPROC_SET set;
    XmlDoc d("<coprocs>" + gpus + "</coprocs><after/>");
    ASSERT_EQ(set.read_xml(d.xp), 0);
    EXPECT_EQ(set.count, 8);
    EXPECT_STREQ(set.nvidia.name, "g8");  // the last element read
    // Of the 70 locations the first 64 are kept, so the last slot holds bus 63 and not 69.
    EXPECT_EQ(set.entries[7].pci_info_count, 64);
    EXPECT_EQ(set.entries[7].pci_info[63].bus_id, 63);
    EXPECT_EQ(d.next(), "after/");
}

TEST(CoprocSet, FailedVendorRecordIsResetAndNotAdded) {
    COPROC_SET set;
    // Text too long for the scanner makes the OpenCL reader fail inside the
    // NVIDIA record.
    XmlDoc d(
        "<coprocs><coproc_cuda><name>bad</name><clockRate>5</clockRate><coproc_opencl>"
        "<extensions>" +
        std::string(7000, 'e') +
        "</extensions></coproc_opencl></coproc_cuda>"
        "<coproc_ati><name>good</name></coproc_ati></coprocs>");
    // One broken card does not fail the whole set: the read reports success and goes on with the
    // next element. The ATI card takes slot 1, so the failed one leaves no gap.
    ASSERT_EQ(set.read_xml(d.xp), 0);
    ASSERT_EQ(set.count, 2);
    EXPECT_STREQ(set.entries[1].type, "ATI");
    EXPECT_STREQ(set.amd.name, "good");
    // The name and the clock rate of 5 were stored before the failure and must be wiped again. The
    // reset state is not all zeros, since the type stays "NVIDIA" and the delay returns to -1.
    EXPECT_STREQ(set.nvidia.name, "");
    EXPECT_EQ(set.nvidia.clockRate, 0);
    EXPECT_STREQ(set.nvidia.type, "NVIDIA");
    EXPECT_DOUBLE_EQ(set.nvidia.estimated_delay, -1);
}

TEST(CoprocSet, ReadClearsPreviousContents) {
    COPROC_SET set;
    {
        XmlDoc d("<coprocs><coproc_ati><name>a</name></coproc_ati></coprocs>");
        ASSERT_EQ(set.read_xml(d.xp), 0);
    }
    XmlDoc d("<coprocs></coprocs>");
    ASSERT_EQ(set.read_xml(d.xp), 0);
    // An empty element still yields the CPU entry. The old ATI data has to vanish from the vendor
    // record and from the slot beyond the count alike.
    EXPECT_EQ(set.count, 1);
    EXPECT_STREQ(set.amd.name, "");
    EXPECT_STREQ(set.entries[1].type, "");
}

// The main version is major x 100 + minor, so 1.2 becomes 102. The bracketed number is instead a
// decimal multiplied by 100, so 1445.5 becomes 144550 and 2.25 becomes 225. Brackets without a
// leading number are passed over, as "(a)" is, and if none has one the result is 0.
TEST(OpenclDevice, VersionNumbers) {
    struct Case {
        const char* version;
        int version_num;
        int bracket;
    };
    const Case cases[] = {
        {"OpenCL 1.2 AMD-APP (1445.5)", 102, 144550},
        {"OpenCL 2.0 (build 3)", 200, 0},
        {"OpenCL 1.1 CUDA", 101, 0},
        {"OpenCL 3.0 (a) (2.25)", 300, 225},
        {"nothing", -7, 0},  // left as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        OPENCL_DEVICE_INFO info;
        info.clear();
        // Set after clear, which would otherwise wipe it. The odd value shows that text without a
        // version leaves the field untouched, where a 0 could also have come from the reader.
        info.opencl_version_num = -7;
        XmlDoc d(std::string("<coproc_opencl><opencl_device_version>") + c.version +
                 "</opencl_device_version><vendor_id>0x10de</vendor_id>"
                 "<global_mem_size>8589934592</global_mem_size></coproc_opencl>");
        // The caller names the end tag, so it has to match the element that encloses the text
        // above.
        ASSERT_EQ(info.read_xml(d.xp, "/coproc_opencl"), 0);
        EXPECT_EQ(info.opencl_version_num, c.version_num);
        EXPECT_EQ(info.bracket_version_num, c.bracket);
        // The identifier is given in hexadecimal with its 0x prefix. The memory size below is 2 to
        // the power of 33, which a 32-bit field could not hold.
        EXPECT_EQ(info.vendor_id, 0x10deULL);
        EXPECT_EQ(info.global_mem_size, 8589934592ULL);
    }
}

}  // namespace
