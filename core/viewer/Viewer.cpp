#include "viewer/Viewer.hpp"

#include "viewer/Series.hpp"

namespace pralo {

pugi::xml_document Viewer::call(std::string_view method, const RpcParams& params,
                                std::optional<Seconds> limit) const {
    return rpc(method, params, port, limit.value_or(timeout), grace);
}

bool Viewer::shows(std::string_view seriesUid) const {
    return seriesShown(seriesUid, port, timeout, grace);
}

bool Viewer::holds(std::string_view seriesUid) const {
    return seriesIndexed(seriesUid, port, timeout, grace);
}

}  // namespace pralo
