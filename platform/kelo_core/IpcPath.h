#pragma once

#include <string>

// Where the local sockets of the device live. The environment variable
// VORDA_IPC_DIR moves them all, so that tests run side by side and a
// development machine needs no /log.

// The directory of the packet link's datagram sockets: $VORDA_IPC_DIR, else
// "/tmp/vorda".
std::string ipc_dir();

// A messaging endpoint as the service names it ("ipc:///log/ai_monitor").
// With VORDA_IPC_DIR set, an "ipc:///log/<name>" endpoint becomes
// "ipc://$VORDA_IPC_DIR/<name>"; otherwise it is returned unchanged.
std::string ipc_endpoint(const std::string& endpoint);

// Makes the directory of an "ipc://" endpoint's socket file (and its parents)
// when it is missing; other transports are left alone.
void prepare_ipc_directory(const std::string& endpoint);

// Whether a socket can be bound at an "ipc://" endpoint: its path fits a
// socket address and the place is free or holds a socket (a leftover of an
// earlier run, which binding replaces). False with the reason in `why`.
// Other transports are not checked. Some messaging libraries end the process
// instead of failing when asked to bind where they cannot.
bool ipc_endpoint_bindable(const std::string& endpoint, std::string& why);
