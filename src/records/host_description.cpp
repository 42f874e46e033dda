/*
 * Fills the description of a host, its GPUs and its OpenCL CPU platforms from XML. The readers
 * share one scanner: each read_xml takes tags until its own end tag, passes nested elements to the
 * reader of the nested type, and returns RC_BAD_XML if the tags run out first. Apart from
 * COPROC_SET, the readers don't clear their object, so the caller must do that when old values
 * should not show through. Values derived from several elements, such as version numbers and peak
 * speed, are worked out at the end tag, when the order of the elements no longer matters.
 * COPROC_SET keeps full details per vendor and copies the common part of each GPU into one list.
 */
#include "records/host_description.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xml/error_codes.h"
#include "xml/string_helpers.h"
#include "xml/xml_scanner.h"

namespace {

// Callers pass whole objects, so their types must remain plain data: a std::string member or a
// virtual function would be destroyed by the fill.
void zero(void* p, size_t n) {
    memset(p, 0, n);
}

// "a b c" into three ints; missing numbers stay 0.
void split_three(const char* text, int out[3]) {
    // sscanf stops at the first item that is not a number and leaves the rest alone, so "16 8"
    // gives 16, 8, 0.
    out[0] = out[1] = out[2] = 0;
    sscanf(text, "%d %d %d", &out[0], &out[1], &out[2]);
}

// The OpenCL estimate: units x clock x per-clock flops (an unsigned 32-bit
// product, as the client forms it) x 1e6.
double opencl_peak_flops(const OPENCL_DEVICE_INFO& d, uint32_t flops_per_clock) {
    // Ten units at 1000 MHz with 16 flops per clock give 160000, hence 1.6e11. The casts keep the
    // arithmetic unsigned, so a product beyond 32 bits wraps around and is not undefined as it
    // would be in int.
    uint32_t p = static_cast<uint32_t>(d.max_compute_units) *
                 static_cast<uint32_t>(d.max_clock_frequency) * flops_per_clock;
    return p * 1e6;
}

// Offers the tag to the matchers of the part common to all vendors.
bool match_common(XML_SCANNER& xp, GPU_ENTRY& e, int& rc) {
    // A true return means the tag was consumed, not that it was read well. Only the nested OpenCL
    // element can set rc, so callers must test it before going on to the next tag.
    rc = 0;
    if (xp.match_int("count", e.count)) return true;
    if (xp.match_double("peak_flops", e.peak_flops)) return true;
    if (xp.match_double("available_ram", e.available_ram)) return true;
    if (xp.match_double("req_secs", e.req_secs)) return true;
    if (xp.match_double("req_instances", e.req_instances)) return true;
    if (xp.match_double("estimated_delay", e.estimated_delay)) return true;
    if (xp.match_bool("have_opencl", e.have_opencl)) return true;
    if (!strcmp(xp.current_tag, "coproc_opencl")) {
        rc = e.opencl_prop.read_xml(xp, "/coproc_opencl");
        return true;
    }
    return false;
}

}  // namespace

void OPENCL_DEVICE_INFO::clear() {
    zero(this, sizeof(*this));
}

// The end tag is a parameter because two different elements hold this content: coproc_opencl
// within a GPU and opencl_cpu_info within a CPU platform.
int OPENCL_DEVICE_INFO::read_xml(XML_SCANNER& xp, const char* end_tag) {
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, end_tag)) {
            int major, minor;
            // "OpenCL 1.2" gives 102 and "OpenCL 3.0" gives 300. Text of another form leaves the
            // number as it was, which is 0 after a clear.
            if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
                opencl_version_num = major * 100 + minor;
            }
            bracket_version_num = 0;
            // Takes the last opening bracket, so earlier bracketed words in the version text don't
            // matter. If no number follows it, the result stays 0.
            const char* bracket = strrchr(opencl_device_version, '(');
            float v;
            if (bracket && sscanf(bracket, "(%f", &v) == 1) {
                // Rounding is needed because a float can't hold most decimals: "(1800.1" is stored
                // slightly low and times 100 gives about 180009.998, which a plain cast would cut
                // to 180009 and lround makes 180010.
                bracket_version_num = static_cast<int>(lround(v * 100.0));
            }
            return 0;
        }
        if (xp.match_text("name", name, sizeof(name))) continue;
        if (xp.match_text("vendor", vendor, sizeof(vendor))) continue;
        if (xp.match_ulonglong("vendor_id", vendor_id)) continue;
        if (xp.match_int("available", available)) continue;
        if (xp.match_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.match_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.match_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.match_int("endian_little", endian_little)) continue;
        if (xp.match_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.match_text("extensions", extensions, sizeof(extensions))) continue;
        if (xp.match_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.match_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.match_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.match_int("max_compute_units", max_compute_units)) continue;
        if (xp.match_text("opencl_platform_version", opencl_platform_version,
                          sizeof(opencl_platform_version)))
            continue;
        if (xp.match_text("opencl_device_version", opencl_device_version,
                          sizeof(opencl_device_version)))
            continue;
        if (xp.match_text("opencl_driver_version", opencl_driver_version,
                          sizeof(opencl_driver_version)))
            continue;
        if (xp.match_int("is_used", is_used)) continue;
        if (xp.match_int("device_num", device_num)) continue;
        if (xp.match_double("peak_flops", peak_flops)) continue;
        if (xp.match_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.match_int("opencl_device_index", opencl_device_index)) continue;
    }
    return RC_BAD_XML;
}

void GPU_ENTRY::clear() {
    zero(this, sizeof(*this));
    // Set after the zeroing. With -1 an entry whose XML has no estimated_delay can be told from
    // one that gives 0.
    estimated_delay = -1;
}

// ---- NVIDIA

void NVIDIA_GPU_INFO::reset() {
    // Covers the GPU_ENTRY part as well as the vendor's own fields, so the delay and the type
    // label have to be put back afterwards.
    zero(this, sizeof(*this));
    estimated_delay = -1;
    copy_bounded(type, "NVIDIA", sizeof(type));
}

// Works from the CUDA figures when a clock rate was read, otherwise from the OpenCL ones. The
// hardware generation in major, and for major 2 also minor, selects how many cores a processor has
// and how many flops each does per clock.
double NVIDIA_GPU_INFO::estimate_peak_flops() const {
    double flops = 0;
    if (clockRate) {
        uint32_t flops_per_clock, cores_per_proc;
        switch (major) {
            case 1:
                flops_per_clock = 3;
                cores_per_proc = 8;
                break;
            case 2:
                flops_per_clock = 2;
                // With major 2, minor 0 means 32 cores per processor and any other minor 48.
                cores_per_proc = minor == 0 ? 32 : 48;
                break;
            case 3:
                flops_per_clock = 2;
                cores_per_proc = 192;
                break;
            default:
                flops_per_clock = 2;
                cores_per_proc = 128;
                break;
        }
        // clockRate is in kHz.
        uint32_t per_proc = flops_per_clock * cores_per_proc * static_cast<uint32_t>(clockRate);
        // For major 2, minor 1, clockRate 1400000 and 7 processors, per_proc is 2 * 48 * 1400000 =
        // 134400000 and the result 9.408e11. The switch to double comes before the factor 1000,
        // which would no longer fit in 32 bits.
        flops = static_cast<double>(per_proc) * 1000 * multiProcessorCount;
    } else {
        flops = opencl_peak_flops(opencl_prop, 16);
    }
    // A zero factor, such as no processor count, ends in this fixed figure, so the caller gets a
    // positive speed.
    return flops > 0 ? flops : 5e10;
}

// Expects a freshly reset object: the zero tests at the end tag and the count of PCI locations
// both build on it.
int NVIDIA_GPU_INFO::read_xml(XML_SCANNER& xp) {
    char text[256];
    int rc;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/coproc_cuda")) {
            // Only gaps are filled; a speed or a free memory size given in the XML wins over the
            // derived one.
            if (peak_flops == 0) peak_flops = estimate_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        if (match_common(xp, *this, rc)) {
            // A failed nested element abandons the whole GPU, and COPROC_SET then discards what
            // was read.
            if (rc) return rc;
            continue;
        }
        if (xp.match_bool("have_cuda", have_cuda)) continue;
        if (xp.match_int("cudaVersion", cudaVersion)) continue;
        if (xp.match_int("drvVersion", drvVersion)) continue;
        if (xp.match_text("name", name, sizeof(name))) continue;
        if (xp.match_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.match_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.match_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.match_int("warpSize", warpSize)) continue;
        if (xp.match_double("memPitch", memPitch)) continue;
        if (xp.match_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.match_text("maxThreadsDim", text, sizeof(text))) {
            split_three(text, maxThreadsDim);
            continue;
        }
        if (xp.match_text("maxGridSize", text, sizeof(text))) {
            split_three(text, maxGridSize);
            continue;
        }
        if (xp.match_int("clockRate", clockRate)) continue;
        if (xp.match_double("totalConstMem", totalConstMem)) continue;
        if (xp.match_int("major", major)) continue;
        if (xp.match_int("minor", minor)) continue;
        if (xp.match_double("textureAlignment", textureAlignment)) continue;
        if (xp.match_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.match_int("multiProcessorCount", multiProcessorCount)) continue;
        if (!strcmp(xp.current_tag, "pci_info")) {
            // Starts at zero for each element, so an id that is missing reads as 0 and not as the
            // previous location's.
            PCI_LOCATION loc{0, 0, 0};
            bool ended = false;
            // The loop has two exits, and ended tells them apart: false after the break at the end
            // tag, true when the tags ran out.
            while (!(ended = xp.next_tag())) {
                if (!xp.current_is_tag) continue;
                if (!strcmp(xp.current_tag, "/pci_info")) break;
                if (xp.match_int("bus_id", loc.bus_id)) continue;
                if (xp.match_int("device_id", loc.device_id)) continue;
                if (xp.match_int("domain_id", loc.domain_id)) continue;
            }
            if (ended) return RC_BAD_XML;
            // Locations beyond the array's capacity are still parsed, which keeps the scanner in
            // step, and then dropped.
            if (pci_info_count < MAX_PCI_LOCATIONS) pci_info[pci_info_count++] = loc;
            continue;
        }
    }
    return RC_BAD_XML;
}

// ---- AMD

void AMD_GPU_INFO::reset() {
    zero(this, sizeof(*this));
    estimated_delay = -1;
    // The label is "ATI", matching the coproc_ati element; code that compares types has to use
    // this spelling.
    copy_bounded(type, "ATI", sizeof(type));
}

// The SIMD count decides the source. If it is set but the clock or wavefront size is 0, the
// outcome is the fixed fallback; the OpenCL figures are not tried.
double AMD_GPU_INFO::estimate_peak_flops() const {
    double flops = 0;
    if (numberOfSIMD) {
        // engineClock is in MHz; 5 flops per stream core and clock.
        uint32_t p = static_cast<uint32_t>(numberOfSIMD) * static_cast<uint32_t>(wavefrontSize) *
                     5u * static_cast<uint32_t>(engineClock);
        flops = p * 1e6;
    } else {
        flops = opencl_peak_flops(opencl_prop, 80);
    }
    return flops > 0 ? flops : 5e10;
}

int AMD_GPU_INFO::read_xml(XML_SCANNER& xp) {
    int rc, n;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/coproc_ati")) {
            int a, b, c;
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
                // "1.4.1734" becomes 10000000 + 40000 + 1734 = 10041734. The numbers sort like the
                // versions while the middle part stays below 1000 and the last below 10000. Text
                // without all three parts leaves version_num at its reset value of 0.
                version_num = a * 10000000 + b * 10000 + c;
            }
            if (peak_flops == 0) peak_flops = estimate_peak_flops();
            // localRAM counts mebibytes and available_ram bytes: 1024 becomes 1073741824. The
            // factor is a double because 2048 * 1048576 would already overflow an int.
            if (available_ram == 0) available_ram = localRAM * 1048576.0;
            return 0;
        }
        if (match_common(xp, *this, rc)) {
            if (rc) return rc;
            continue;
        }
        if (xp.match_bool("have_cal", have_cal)) continue;
        if (xp.match_text("name", name, sizeof(name))) continue;
        if (xp.match_text("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.match_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.match_bool("atirt_detected", atirt_detected)) continue;
        if (xp.match_int("target", target)) continue;
        if (xp.match_int("localRAM", localRAM)) continue;
        if (xp.match_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.match_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.match_int("engineClock", engineClock)) continue;
        if (xp.match_int("memoryClock", memoryClock)) continue;
        if (xp.match_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.match_int("numberOfSIMD", numberOfSIMD)) continue;
        if (xp.match_int("doublePrecision", n)) {
            // Read as a number, so that any nonzero value counts as true.
            doublePrecision = n != 0;
            continue;
        }
        if (xp.match_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.match_int("surface_alignment", surface_alignment)) continue;
        if (xp.match_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.match_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.match_int("maxResource2DHeight", maxResource2DHeight)) continue;
    }
    return RC_BAD_XML;
}

// ---- Intel

void INTEL_GPU_INFO::reset() {
    zero(this, sizeof(*this));
    estimated_delay = -1;
    copy_bounded(type, "intel_gpu", sizeof(type));
}

double INTEL_GPU_INFO::estimate_peak_flops() const {
    // There are no vendor-specific speed figures here, so OpenCL is the only source: 24 units at
    // 1150 MHz and 8 flops per clock give 2.208e11. Without them the fallback is 4.5e10, a little
    // lower than for the other two vendors.
    double flops = opencl_peak_flops(opencl_prop, 8);
    return flops > 0 ? flops : 4.5e10;
}

int INTEL_GPU_INFO::read_xml(XML_SCANNER& xp) {
    int rc;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/coproc_intel_gpu")) {
            // Only the speed is derived; available_ram stays 0 unless the XML gives it.
            if (peak_flops == 0) peak_flops = estimate_peak_flops();
            return 0;
        }
        if (match_common(xp, *this, rc)) {
            if (rc) return rc;
            continue;
        }
        if (xp.match_text("name", name, sizeof(name))) continue;
        if (xp.match_text("version", version, sizeof(version))) continue;
    }
    return RC_BAD_XML;
}

// ---- The set

void COPROC_SET::clear() {
    // The vendor records are reset and not just zeroed, so they carry their type labels even when
    // no such GPU is ever read.
    for (GPU_ENTRY& e : entries) e.clear();
    count = 0;
    nvidia.reset();
    amd.reset();
    intel.reset();
}

int COPROC_SET::read_xml(XML_SCANNER& xp) {
    clear();
    // Slot 0 always stands for the CPU and holds nothing but the type, so the GPUs start at index
    // 1 in document order.
    copy_bounded(entries[0].type, "CPU", sizeof(entries[0].type));
    count = 1;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/coprocs")) return 0;
        GPU_ENTRY* read = nullptr;
        if (!strcmp(xp.current_tag, "coproc_cuda")) {
            // Clears out an earlier element of the same vendor. With two coproc_cuda elements
            // nvidia describes the second, while the list holds an entry for each.
            nvidia.reset();
            if (nvidia.read_xml(xp) == 0) {
                read = &nvidia;
            } else {
                // Wipes the half-read record, so a failed element leaves neither details nor a
                // list entry; the loop carries on with whatever tag comes next.
                nvidia.reset();
            }
        } else if (!strcmp(xp.current_tag, "coproc_ati")) {
            amd.reset();
            if (amd.read_xml(xp) == 0) {
                read = &amd;
            } else {
                amd.reset();
            }
        } else if (!strcmp(xp.current_tag, "coproc_intel_gpu")) {
            intel.reset();
            if (intel.read_xml(xp) == 0) {
                read = &intel;
            } else {
                intel.reset();
            }
        }
        // The assignment copies just the GPU_ENTRY part of the vendor record, so later changes to
        // that record don't reach the list. When the list is full the GPU is left out of it,
        // though its vendor record stays filled.
        if (read && count < MAX_COPROC_ENTRIES) entries[count++] = *read;
    }
    return RC_BAD_XML;
}

// ---- Host

void OPENCL_CPU_PLATFORM::clear() {
    zero(this, sizeof(*this));
}

int OPENCL_CPU_PLATFORM::read_xml(XML_SCANNER& xp) {
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/opencl_cpu_prop")) {
            // The vendor is the one required element. Without it the platform is refused even
            // though its XML was complete, and the scanner has by then moved past it.
            return platform_vendor[0] ? 0 : RC_BAD_XML;
        }
        if (xp.match_text("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (!strcmp(xp.current_tag, "opencl_cpu_info")) {
            int rc = opencl_cpu_info.read_xml(xp, "/opencl_cpu_info");
            if (rc) return rc;
            continue;
        }
    }
    return RC_BAD_XML;
}

HOST_DESCRIPTION::HOST_DESCRIPTION() {
    reset();
    // Separate from reset(), which leaves the coprocessors alone; a caller wanting a blank host
    // after construction needs both calls.
    coprocs.clear();
}

void HOST_DESCRIPTION::reset() {
    timezone = 0;
    // Text fields are emptied by their first byte only; what lies behind it is stale and must not
    // be read.
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = d_total = d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    virtualbox_version[0] = 0;
    opencl_cpu_count = 0;
    // Slots are cleared along with the count, so nothing of an old platform remains.
    for (OPENCL_CPU_PLATFORM& p : opencl_cpu_prop) p.clear();
}

// Overwrites just the fields whose elements occur, keeping the rest, so the same call can update a
// host in part or fill a blank one after reset().
int HOST_DESCRIPTION::read_xml(XML_SCANNER& xp, bool benchmarks_only) {
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (!strcmp(xp.current_tag, "/host_info")) return 0;
        if (xp.match_double("p_fpops", p_fpops)) {
            // A negative benchmark is kept as its magnitude: -2e9 is stored as 2e9.
            p_fpops = fabs(p_fpops);
            continue;
        }
        if (xp.match_double("p_iops", p_iops)) {
            p_iops = fabs(p_iops);
            continue;
        }
        if (xp.match_double("p_membw", p_membw)) {
            p_membw = fabs(p_membw);
            continue;
        }
        if (xp.match_double("p_calculated", p_calculated)) continue;
        if (xp.match_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.match_text("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // The position of this line defines the short mode: elements matched above it are read
        // either way, those below only in a full read. Nested elements are not entered in the
        // short mode; their inner tags just pass through this loop.
        if (benchmarks_only) continue;

        if (xp.match_int("timezone", timezone)) continue;
        if (xp.match_text("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.match_text("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.match_int("p_ncpus", p_ncpus)) continue;
        if (xp.match_text("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.match_text("p_model", p_model, sizeof(p_model))) continue;
        if (xp.match_text("p_features", p_features, sizeof(p_features))) {
            // Lower case lets later searches for a feature name ignore how the host spelled it.
            // The cast matters because tolower is undefined for negative values, which a plain
            // char may hold.
            for (char* c = p_features; *c; ++c) {
                *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
            }
            continue;
        }
        if (xp.match_double("m_nbytes", m_nbytes)) continue;
        if (xp.match_double("m_cache", m_cache)) continue;
        if (xp.match_double("m_swap", m_swap)) continue;
        if (xp.match_double("d_total", d_total)) continue;
        if (xp.match_double("d_free", d_free)) continue;
        if (xp.match_text("os_name", os_name, sizeof(os_name))) continue;
        if (xp.match_text("os_version", os_version, sizeof(os_version))) continue;
        if (xp.match_text("virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
            continue;
        if (!strcmp(xp.current_tag, "coprocs")) {
            // The result is not checked, so a broken coprocs element doesn't fail the host by
            // itself; the entries read before the break remain. A second coprocs element replaces
            // the first, as its reader clears the set.
            coprocs.read_xml(xp);
            continue;
        }
        if (!strcmp(xp.current_tag, "opencl_cpu_prop")) {
            if (opencl_cpu_count < MAX_OPENCL_CPU_PLATFORMS) {
                // Parses straight into the next free slot. The count rises only on success, so a
                // refused platform's slot is cleared and used again by the next one.
                OPENCL_CPU_PLATFORM& p = opencl_cpu_prop[opencl_cpu_count];
                p.clear();
                if (p.read_xml(xp) == 0) {
                    opencl_cpu_count++;
                } else {
                    p.clear();
                }
            } else {
                // With the array full the element is still read, into a throwaway object, so that
                // its inner tags are consumed here and not tried as fields of the host.
                OPENCL_CPU_PLATFORM dropped;
                // Needed because the reader tests the vendor text at its end tag, whether or not
                // an element has set it.
                dropped.clear();
                dropped.read_xml(xp);
            }
            continue;
        }
    }
    // The tags ran out before the end of host_info; the fields read so far keep their new values.
    return RC_BAD_XML;
}
