// Reading speed of the XML scanner on a 64 KB document of mixed elements: the
// bare item loop, a record reader with matchers, and (when available) libxml2
// parsing the same bytes into a tree.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xml/mio_stream.h"
#include "xml/xml_scanner.h"

#ifdef KELVORN_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace {

// A document shaped like the ones the program reads: a declaration, comments,
// nested records with numbers, flags, texts with entities, attributes, CDATA
// and empty elements, repeated up to about 64 KB.
const std::string& mixed_document() {
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n";
        d += "<!-- written by the client; do not edit -->\n";
        for (int i = 0; d.size() < 64 * 1024 - 64; i++) {
            std::string n = std::to_string(i);
            d += "<host_info>\n";
            d += "    <p_ncpus>" + n + "</p_ncpus>\n";
            d += "    <p_fpops>3.14159e9</p_fpops>\n";
            d += "    <m_nbytes>17179869184</m_nbytes>\n";
            d += "    <domain_name>host-" + n + ".example</domain_name>\n";
            d += "    <p_vendor>Vendor &amp; Sons &lt;" + n + "&gt;</p_vendor>\n";
            d += "    <os_name><![CDATA[Linux <x86_64>]]></os_name>\n";
            d += "    <coprocs><coproc_cuda count=\"2\" "
                 "peak='1e12'><type>CUDA</type></coproc_cuda></coprocs>\n";
            d += "    <!-- an idle comment -->\n";
            d += "    <accelerated/>\n";
            d += "    <run_on_batteries>0</run_on_batteries>\n";
            d += "</host_info>\n";
        }
        d += "</app_init_data>\n";
        return d;
    }();
    return doc;
}

FILE* open_document(const std::string& doc) {
    return fmemopen(const_cast<char*>(doc.data()), doc.size(), "r");
}

void BM_ScannerItems(benchmark::State& state) {
    const std::string& doc = mixed_document();
    size_t items = 0;
    for (auto _ : state) {
        FILE* f = open_document(doc);
        MIO_STREAM stream(f);
        XML_SCANNER xp(stream);
        while (!xp.next_tag()) items++;
        fclose(f);
    }
    benchmark::DoNotOptimize(items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ScannerItems);

void BM_ScannerRecordReader(benchmark::State& state) {
    const std::string& doc = mixed_document();
    long long checksum = 0;
    for (auto _ : state) {
        FILE* f = open_document(doc);
        MIO_STREAM stream(f);
        XML_SCANNER xp(stream);
        if (!xp.expect_root("app_init_data")) state.SkipWithError("no root");
        int ncpus = 0;
        double fpops = 0;
        unsigned long long nbytes = 0;
        char domain[256], vendor[256], os_name[256];
        bool flag = false;
        while (!xp.next_tag()) {
            if (!xp.current_is_tag) continue;
            if (!strcmp(xp.current_tag, "host_info") || !strcmp(xp.current_tag, "/host_info"))
                continue;
            if (xp.match_int("p_ncpus", ncpus)) continue;
            if (xp.match_double("p_fpops", fpops)) continue;
            if (xp.match_ulonglong("m_nbytes", nbytes)) continue;
            if (xp.match_text("domain_name", domain, sizeof domain)) continue;
            if (xp.match_text("p_vendor", vendor, sizeof vendor)) continue;
            if (xp.match_text("os_name", os_name, sizeof os_name)) continue;
            if (xp.match_bool("accelerated", flag)) continue;
            if (xp.match_bool("run_on_batteries", flag)) continue;
            xp.skip_element(xp.current_tag, false, "bench");
        }
        checksum += ncpus + static_cast<long long>(nbytes % 7) + vendor[0] + os_name[0] + domain[0];
        fclose(f);
    }
    benchmark::DoNotOptimize(checksum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ScannerRecordReader);

#ifdef KELVORN_BENCH_LIBXML2
void BM_Libxml2Tree(benchmark::State& state) {
    const std::string& doc = mixed_document();
    xmlInitParser();
    for (auto _ : state) {
        xmlDocPtr tree = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml",
                                       nullptr, XML_PARSE_NONET);
        if (!tree) {
            state.SkipWithError("libxml2 refused the document");
            break;
        }
        benchmark::DoNotOptimize(tree);
        xmlFreeDoc(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Libxml2Tree);
#endif

}  // namespace

BENCHMARK_MAIN();
