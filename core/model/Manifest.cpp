/*
 * Turns manifest JSON into a Manifest in separate steps. decodeManifest reads the members and
 * throws PlatformError on bad JSON, a missing member or a wrong type; validateManifest judges the
 * values; keepEachIdOnce removes repeated ids. Decoding accepts any version or UID text and cuts
 * an over-long list short, so its result has to be validated before use.
 */
#include "model/Manifest.hpp"

#include <simdjson.h>

#include <algorithm>
#include <unordered_map>

#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

namespace {

void check(simdjson::error_code error) {
    if (error != simdjson::SUCCESS)
        throw PlatformError("simdjson", static_cast<long>(error), simdjson::error_message(error));
}

// simdjson carries an error along the chain, so one check covers both a missing key and a value
// that is not a string. The text is copied because the view points into the parser's memory, which
// goes when decodeManifest returns.
std::string stringMember(const simdjson::dom::object& object, std::string_view key) {
    std::string_view value;
    check(object[key].get_string().get(value));
    return std::string(value);
}

std::int64_t integerMember(const simdjson::dom::object& object, std::string_view key) {
    std::int64_t value = 0;
    check(object[key].get_int64().get(value));
    return value;
}

// The parsed form of a document takes up to 16 bytes per value, several times the text for a
// hostile one made of little else ("[0,0,0,..."). Counting the separators outside strings first
// bounds it: the largest real manifest has about 350000 (with the openings of arrays and
// objects), so four times that leaves room for members the connector ignores.
constexpr std::size_t maxSeparators = 1'500'000;

// Counts without parsing: {"a":[1,2]} gives 4, for the brace, the colon, the bracket and the
// comma, while a comma inside a string counts nothing. Malformed text is not noticed here; that is
// left to the parser.
bool tooManyValues(std::string_view bytes) {
    std::size_t separators = 0;
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if ((c == ',' || c == ':' || c == '[' || c == '{') && ++separators > maxSeparators) {
            return true;
        }
    }
    return false;
}

}  // namespace

Manifest decodeManifest(std::string_view bytes) {
    if (tooManyValues(bytes))
        throw PlatformError("simdjson", simdjson::CAPACITY,
                            simdjson::error_message(simdjson::CAPACITY));
    // The elements read below refer into this parser, so it must outlive them.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    check(parser.parse(bytes.data(), bytes.size()).get(root));
    simdjson::dom::object object;
    check(root.get_object().get(object));

    Manifest manifest;
    manifest.version = integerMember(object, "version");
    manifest.studyUID = stringMember(object, "studyUID");
    manifest.displaySeriesUID = stringMember(object, "displaySeriesUID");
    simdjson::dom::array instances;
    check(object["instances"].get_array().get(instances));
    manifest.parallel = integerMember(object, "parallel");

    // One entry past the limit is enough for the validation to refuse the manifest: a hostile
    // array of millions of entries is never built.
    manifest.instances.reserve(std::min(instances.size(), maxInstances + 1));
    for (simdjson::dom::element element : instances) {
        // The test is > and not >=, so a list that is too long ends at maxInstances + 1 entries
        // and validateManifest refuses it. Stopping at exactly maxInstances would make a truncated
        // list look complete.
        if (manifest.instances.size() > maxInstances) break;
        simdjson::dom::object instance;
        check(element.get_object().get(instance));
        Image image;
        image.id = stringMember(instance, "id");
        image.seriesUID = stringMember(instance, "seriesUID");
        image.sopUID = stringMember(instance, "sopUID");
        manifest.instances.push_back(std::move(image));
    }
    return manifest;
}

// Repeated ids pass here; keepEachIdOnce deals with them.
bool validateManifest(const Manifest& manifest) {
    static const Pattern& uid = patterns::compiled(patterns::uid);
    static const Pattern& instanceId = patterns::compiled(patterns::instanceId);

    if (manifest.version != 1) return false;
    if (!uid.matches(manifest.studyUID)) return false;
    if (!uid.matches(manifest.displaySeriesUID)) return false;
    if (manifest.instances.empty()) return false;
    if (manifest.instances.size() > maxInstances) return false;
    for (const Image& image : manifest.instances) {
        if (!instanceId.matches(image.id) || !uid.matches(image.seriesUID) ||
            !uid.matches(image.sopUID))
            return false;
    }
    return true;
}

// Keeps the first entry of each id, in order. Ids a, b, a, c become a, b, c: the third is marked
// and c moves from index 3 to 2. An id repeated with another series or SOP UID returns false, with
// the manifest still unchanged.
bool keepEachIdOnce(Manifest& manifest) {
    std::vector<Image>& instances = manifest.instances;
    // Keys and pointers refer into `instances`, so no entry may move while the map is in use. That
    // is why repeats are only marked in the first pass and removed in a second.
    std::unordered_map<std::string_view, const Image*> first;
    first.reserve(instances.size());
    std::vector<bool> repeated(instances.size(), false);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const Image& image = instances[i];
        const auto [found, added] = first.try_emplace(image.id, &image);
        if (added) continue;
        if (found->second->seriesUID != image.seriesUID || found->second->sopUID != image.sopUID)
            return false;
        repeated[i] = true;
    }
    if (first.size() == instances.size()) return true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (repeated[i]) continue;
        // Skips moving an entry onto itself, which could lose its strings.
        if (kept != i) instances[kept] = std::move(instances[i]);
        ++kept;
    }
    instances.resize(kept);
    return true;
}

}  // namespace pralo
