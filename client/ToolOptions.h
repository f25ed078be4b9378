// The options every client tool (cvfile, cvlogin, cvctl) takes for its connection, one
// table for all three: --host, --port (1-65535), --timeout (seconds, 1-86400) and the
// scheme settings that must match the server's, --old-crypt and --aes128. Each tool adds
// its own options after these; a missing --port is the tool's to refuse (options.port
// stays 0).
#pragma once

#include <vector>

#include "FileClient.h"
#include "platform/CommandLine.h"

namespace cvclient {

// The options, writing into `options` (which must outlive the parse).
std::vector<plat::CommandOption> gaConnectionOptions(ClientOptions& options);

}  // namespace cvclient
