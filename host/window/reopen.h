#pragma once
// A second launch of the host app for the same user and home folder does not start a second
// host: it asks the running one to show its window, and ends. The request travels over a local
// socket whose name the two compute alike.

#include <QLocalServer>
#include <functional>
#include <memory>
#include <string>

namespace orvi::host {

// The socket name for a bundle identifier, user and home folder.
std::string reopen_channel_name(const std::string& bundle_identifier, unsigned uid,
                                const std::string& home);

// True when a running host took the request (the caller then ends).
bool ask_running_host_to_reopen(const std::string& name);

// Listens for reopen requests; `reopen` runs on the main thread for each. Null when the name
// cannot be listened on (the app then simply runs without it).
std::unique_ptr<QLocalServer> listen_for_reopen(const std::string& name,
                                                std::function<void()> reopen);

}  // namespace orvi::host
