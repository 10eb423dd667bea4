#pragma once

#include <pugixml.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/Timing.hpp"

namespace pralo {

// Parameters of a viewer call: names to texts, each sent as a string member of one struct.
using RpcParams = std::map<std::string, std::string>;

// XML character-data escaping of the five special characters. Not idempotent on purpose: an
// entity already in the text reaches the viewer as literal text.
std::string escape(std::string_view text);

// The request body of a call, one line: the declaration, the method name as given, and one param
// that is a struct of string members (empty when there are no parameters).
std::string rpcRequestBody(std::string_view method, const RpcParams& params);

// Reads a reply as exactly one well-formed document: one root element, nothing but comments,
// processing instructions and a doctype beside it. No entity is ever loaded or expanded: an
// entity reference other than the five predefined ones and character references stays literal
// text. Nothing when the text is not such a document, or nests more than 64 levels deep (so that
// queries on it stay quick).
std::optional<pugi::xml_document> parseRpcReply(std::string_view body);

// The string values (all text inside, untrimmed) of the nodes `xpath` selects, in document
// order. Throws pugi::xpath_exception for an expression that does not compile.
std::vector<std::string> xpathStrings(const pugi::xml_node& root, const char* xpath);

// The string value of the first node `xpath` selects, in document order.
std::optional<std::string> firstXPathString(const pugi::xml_node& root, const char* xpath);

// A viewer accepts a call when the first "error" member of its reply reads exactly "0". Only the
// text counts: "0", "<string>0</string>" and "<int>0</int>" all pass; " 0" or "00" do not.
bool rpcReplyAccepted(const pugi::xml_node& reply);

// Calls `method` on the viewer's XML-RPC server at http://[::1]:port and returns its reply, or
// throws ConnectorError "integration" (empty detail) for every failure: no connection, no answer
// within timeout + grace, a reply over 1 MiB, a body that is not one well-formed document, or a
// reply not accepted. The HTTP status is not looked at. Blocks the calling thread; safe to call
// from several threads at once.
pugi::xml_document rpc(std::string_view method, const RpcParams& params, int port,
                       Seconds timeout = Timing{}.rpcTimeout, Seconds grace = Timing{}.rpcGrace);

}  // namespace pralo
