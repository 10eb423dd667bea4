// Decoding and validating the largest manifest the connector accepts: 50000 instances.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "model/Manifest.hpp"
#include "platform/Uuid.hpp"

namespace {

// The parts go through std::to_string, so none starts with a zero: a draw of 42 gives ".42".
std::string uid(std::mt19937_64& random) {
    // An organisation root, then runs of digits as a PACS would issue them (about 60 characters).
    std::string text = "1.2.826.0.1.3680043.8.498";
    for (int part = 0; part < 3; ++part) text += "." + std::to_string(random() % 10000000000000ULL);
    return text;
}

// The text is built once, on the first call, and shared by the three benchmarks. Each calls this
// before its timed loop, so the building is not measured.
const std::string& manifestOf50000() {
    static const std::string json = [] {
        // A fixed seed gives the same UIDs on each run. The instance ids come from newUuid, which
        // takes nothing from this generator.
        std::mt19937_64 random(42);
        const std::string study = uid(random);
        std::string series[4];
        for (auto& s : series) s = uid(random);
        std::string text = R"({"version":1,"studyUID":")" + study + R"(","displaySeriesUID":")" +
                           series[0] + R"(","parallel":4,"instances":[)";
        // Instances go round the four series in turn: 0, 4, 8 and so on belong to series[0], the
        // displayed one, so 50000 instances give 12500 to each.
        for (std::size_t i = 0; i < pralo::maxInstances; ++i) {
            if (i) text += ',';
            text += R"({"id":")" + pralo::newUuid() + R"(","seriesUID":")" + series[i % 4] +
                    R"(","sopUID":")" + uid(random) + R"("})";
        }
        text += "]}";
        return text;
    }();
    return json;
}

void decodeAndValidate(benchmark::State& state) {
    const std::string& json = manifestOf50000();
    for (auto _ : state) {
        // The manifest lives for one iteration, so freeing its instances is timed as well.
        const pralo::Manifest manifest = pralo::decodeManifest(json);
        if (!pralo::validateManifest(manifest)) state.SkipWithError("manifest refused");
        benchmark::DoNotOptimize(manifest.instances.data());
    }
    // The iteration count is final only after the loop, so the bytes are totalled here.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
    state.counters["bytes"] = static_cast<double>(json.size());
}

void decodeOnly(benchmark::State& state) {
    const std::string& json = manifestOf50000();
    for (auto _ : state) benchmark::DoNotOptimize(pralo::decodeManifest(json));
}

void validateOnly(benchmark::State& state) {
    // Decoded once outside the loop, which leaves validation alone to be timed.
    const pralo::Manifest manifest = pralo::decodeManifest(manifestOf50000());
    for (auto _ : state) benchmark::DoNotOptimize(pralo::validateManifest(manifest));
}

BENCHMARK(decodeAndValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(validateOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
