#include "api/EntityRequest.h"

#include "http/HttpServerQuery.h"

std::string requestedKeyText(const EntityRequest& request, bool unquote)
{
    if (!request.keyText.empty()) {
        return request.keyText;
    }
    const auto filter = request.filters.find("id");
    if (filter == request.filters.end()) {
        return {};
    }
    // "id eq 'name'": the filter keeps the quotes of a text.
    std::string id = filter->second;
    if (unquote) {
        remove_quotes(id);
    }
    return id;
}
