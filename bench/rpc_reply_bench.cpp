// Checking the largest viewer reply the connector reads (1 MiB): a flat one and the costliest
// shape it still accepts, members nested in names as deep as the depth limit allows.
#include <benchmark/benchmark.h>

#include <string>

#include "viewer/Rpc.hpp"

namespace {

const std::string head = "<methodResponse><params><param><value><struct>";
const std::string tail = "</struct></value></param></params></methodResponse>";

// One reply of just under 1 MiB made of `piece` repeated.
std::string replyOf(const std::string& piece) {
    std::string body = head;
    while (body.size() + piece.size() + tail.size() < (std::size_t{1} << 20)) body += piece;
    return body + tail;
}

// `pairs` members, each inside the name of the one before.
std::string chain(int pairs) {
    std::string text;
    for (int i = 0; i < pairs; ++i) text += "<member><name>";
    text += "x";
    for (int i = 0; i < pairs; ++i) text += "</name></member>";
    return text;
}

void check(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        const auto reply = pralo::parseRpcReply(body);
        if (!reply) {
            state.SkipWithError("reply refused");
            return;
        }
        benchmark::DoNotOptimize(pralo::rpcReplyAccepted(*reply));
        benchmark::DoNotOptimize(
            pralo::xpathStrings(*reply, "//member[name='seriesDICOMUID']/value"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void flatReply(benchmark::State& state) {
    static const std::string body = replyOf(
        "<member><name>seriesDICOMUID</name><value><string>1.2.3</string></value></member>");
    check(state, body);
}

void deepestReply(benchmark::State& state) {
    // Below the struct at depth 5, 29 pairs put the innermost text 64 levels down.
    static const std::string body = replyOf(chain(29));
    check(state, body);
}

}  // namespace

BENCHMARK(flatReply)->Unit(benchmark::kMillisecond);
BENCHMARK(deepestReply)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
