#pragma once
// Small helpers for reading the service's replies inside the store.

#include "api.h"
#include "json.h"

#include <QString>

#include <vector>

namespace velmarth::store_detail {

inline QString serverPath(const QString& serverId) { return QStringLiteral("/servers/") + pathSegment(serverId); }

// "/" + the id as one path segment.
inline QString segment(const QString& id) { return QStringLiteral("/") + pathSegment(id); }

// A reply that must be a list, each item read strictly.
template <typename T>
std::vector<T> readList(const Json& reply, T (*read)(const Json&))
{
    if (!reply.is_array()) throw FormatError("", "expected a list");
    std::vector<T> out;
    out.reserve(reply.size());
    for (const Json& item : reply) out.push_back(read(item));
    return out;
}

}  // namespace velmarth::store_detail
