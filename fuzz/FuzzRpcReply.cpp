// A viewer's XML-RPC reply: parsed as one well-formed document with no entity loaded, checked
// for its "error" member, and read with the queries the series checks use.

#include "FuzzCheck.hpp"
#include "viewer/Rpc.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = parseRpcReply(fuzz::text(data, size));
    if (!reply) return 0;

    const auto error = firstXPathString(*reply, "//member[name='error']/value");
    const auto errors = xpathStrings(*reply, "//member[name='error']/value");
    expect(error.has_value() == !errors.empty(), "first and all agree on presence");
    expect(!error || *error == errors.front(), "the first in document order decides");
    expect(rpcReplyAccepted(*reply) == (error == "0"), "accepted exactly when it reads \"0\"");

    (void)xpathStrings(*reply, "//member[name='seriesDICOMUID']/value");
    (void)reply->select_nodes("//member[name='elements']/value/array/data/value");
    return 0;
}
