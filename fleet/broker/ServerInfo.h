// Which broker is at the other end, by the line with which it greets, and whether it may be trusted with events. The
// client library does not tell the version.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace fleet {

struct ServerInfo {
    std::string version;
    std::string cluster;  ///< empty: a single node
};

/// Reads "INFO {...}". Errors: kMalformed.
base::Result<ServerInfo> ParseServerInfo(std::string_view line);

/// A single node from 2.9 on, nodes of a cluster from 2.10.27 on: replicas of earlier ones may differ silently after a
/// lost quorum. Errors: kRefused with the reason, in the operator's words.
base::Status JudgeServer(const ServerInfo& info);

struct ServerPlace {
    std::string host, port;
};
/// Returns: where "scheme://user:password@host:port" is; the usual port where none is named, no host where it is no
/// address.
ServerPlace PlaceOf(const std::string& url);

/// Connects and reads the greeting, which comes before anything else and in clear. Blocks: at most `patience`, and for
/// as long as a name takes to be found.
base::Result<ServerInfo> ReadServerInfo(const ServerPlace& place, std::chrono::milliseconds patience);

}  // namespace fleet
