#pragma once

struct XML_SCANNER;

constexpr int MAX_COPROC_ENTRIES = 8;
constexpr int MAX_PCI_LOCATIONS = 64;
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

// One OpenCL device as the client describes it.
struct OPENCL_DEVICE_INFO {
    char name[256];
    char vendor[256];
    unsigned long long vendor_id;
    int available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    int max_clock_frequency;
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int is_used;
    int device_num;
    double peak_flops;
    double opencl_available_ram;
    int opencl_device_index;
    int opencl_version_num;   // major*100 + minor of "OpenCL M.m" in opencl_device_version
    int bracket_version_num;  // the number after the last '(' times 100, or 0

    void clear();

    // Reads the elements up to the end tag `end_tag` (e.g. "/coproc_opencl")
    // and derives the version numbers there. 0 or RC_BAD_XML.
    int read_xml(XML_SCANNER& xp, const char* end_tag);
};

struct PCI_LOCATION {
    int bus_id;
    int device_id;
    int domain_id;
};

// The part of a GPU record common to every vendor.
struct GPU_ENTRY {
    char type[256];  // "CPU", "NVIDIA", "ATI" or "intel_gpu"
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int pci_info_count;  // entries of pci_info in use
    PCI_LOCATION pci_info[MAX_PCI_LOCATIONS];
    OPENCL_DEVICE_INFO opencl_prop;

    // Everything zero or empty, type empty, estimated_delay -1.
    void clear();
};

struct NVIDIA_GPU_INFO : GPU_ENTRY {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    NVIDIA_GPU_INFO() { reset(); }
    // type "NVIDIA", estimated_delay -1, everything else zero or empty.
    void reset();
    // Reads up to </coproc_cuda>. 0 or RC_BAD_XML.
    int read_xml(XML_SCANNER& xp);
    // Estimated peak speed in flops from the device figures.
    double estimate_peak_flops() const;
};

struct AMD_GPU_INFO : GPU_ENTRY {
    char name[256];
    char CALVersion[50];
    int version_num;  // derived from CALVersion a.b.c: a*10000000 + b*10000 + c
    bool amdrt_detected;
    bool atirt_detected;
    int target;
    int localRAM;
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    AMD_GPU_INFO() { reset(); }
    // type "ATI", estimated_delay -1, everything else zero or empty.
    void reset();
    // Reads up to </coproc_ati>. 0 or RC_BAD_XML.
    int read_xml(XML_SCANNER& xp);
    double estimate_peak_flops() const;
};

struct INTEL_GPU_INFO : GPU_ENTRY {
    char name[256];
    char version[50];

    INTEL_GPU_INFO() { reset(); }
    // type "intel_gpu", estimated_delay -1, everything else zero or empty.
    void reset();
    // Reads up to </coproc_intel_gpu>. 0 or RC_BAD_XML.
    int read_xml(XML_SCANNER& xp);
    double estimate_peak_flops() const;
};

// The host's processors: entry 0 is the CPU, then one entry per GPU record.
struct COPROC_SET {
    int count;
    GPU_ENTRY entries[MAX_COPROC_ENTRIES];
    NVIDIA_GPU_INFO nvidia;
    AMD_GPU_INFO amd;
    INTEL_GPU_INFO intel;

    COPROC_SET() { clear(); }

    // No entries, vendor records reset.
    void clear();

    // Reads the elements after <coprocs> up to </coprocs>. 0 or RC_BAD_XML.
    int read_xml(XML_SCANNER& xp);
};

struct OPENCL_CPU_PLATFORM {
    char platform_vendor[256];
    OPENCL_DEVICE_INFO opencl_cpu_info;

    void clear();
    // Reads up to </opencl_cpu_prop>; 0 only with a non-empty platform_vendor.
    int read_xml(XML_SCANNER& xp);
};

// The client's description of the host.
struct HOST_DESCRIPTION {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case, blank separated
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];
    COPROC_SET coprocs;
    int opencl_cpu_count;
    OPENCL_CPU_PLATFORM opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_DESCRIPTION();

    // Numbers 0, texts empty, no OpenCL CPU platforms (coprocs unchanged).
    void reset();

    // Reads the elements after <host_info> up to </host_info>; with
    // benchmarks_only only the benchmark figures, p_calculated,
    // p_vm_extensions_disabled and host_cpid. 0 or RC_BAD_XML.
    int read_xml(XML_SCANNER& xp, bool benchmarks_only = false);
};
