// The download-session request of the downloader, on its own so that tests
// can drive it with a scripted or a loopback transport.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/modeldelivery/DownloadSession.h"
#include "murnvale/modeldelivery/ModelHTTP.h"

namespace murnvale::detail {

// The body's "platform" and "appVersion", settings of the build.
std::string sessionPlatform();
std::string appVersion();

// Asks the model service for a session and returns it validated. Throws
// OperationCancelled, the token provider's error, ModelDownloadError or the
// transport's error.
DownloadSession createSession(ModelHTTP& http, const EmbeddingModelRelease& release,
                              const std::vector<EmbeddingArtifact>& artifacts, Date now,
                              const std::function<std::string(std::stop_token)>& accessToken, std::stop_token stop,
                              const AddressPolicy& policy = {});

}  // namespace murnvale::detail
