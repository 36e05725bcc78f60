// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing: process identity. A process is known by
// the PID the kernel gave the server for its client's socket; process
// objects keep their IDs for the life of this process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/core_audio.h"
#include "platform/pipewire/graph_snapshot.h"
#include "platform/pipewire/registry.h"

namespace pwb {

// A fresh object ID for a process, device, tap or capture device: never 0
// or 1, never handed out twice.
AudioObjectID allocateObjectID();

// The process object of pid, allocated on first sight.
AudioObjectID noteProcess(int32_t pid);

// The PID of a process object; nothing when the object is not one.
std::optional<int32_t> processPid(AudioObjectID object);

// The process of a client: its verified PID (pipewire.sec.pid). Only a
// client that runs PipeWire's own binary (pipewire-pulse connects once for
// each of its clients) speaks for another process, through its
// application.process.id; a claim that is no valid PID leaves the verified
// one. A client without a verified PID is known by its claim alone.
std::optional<int32_t> clientPid(const Global& client);

// The process of a node: that of its client, where the client speaks for
// others the node's own application.process.id first. Loop locked.
std::optional<int32_t> nodePid(const Globals& globals, const Global& node);

// The verified PID of a client that connects for itself; none for a bridge
// (a client that runs PipeWire's own binary) or a client without one.
// Reads /proc: callers keep it in Global::ownPid.
std::optional<int32_t> readOwnPid(const Global& client);

// The server's PID namespace is ours (it knows our connection's peer, by
// SO_PEERCRED, as a PID we can see) or not (we run in a sandbox of our own
// PID namespace, the server outside it). In a sandbox the PIDs the server
// verified are its own numbers, not ours: every client is known by the PID
// it claims for itself (application.process.id), which a client beside us
// states in our namespace. Called as a connection is made.
void noteServerPidNamespace(bool ours);
bool serverPidsOurs();

// Reads from /proc what the graph rules need to judge g, a playback stream
// or a client, into s->processes: the parents of its process up to PID 1
// where a tap leaves out trees, and for a bridge's client (see claimantsOf)
// the sandboxed processes that could have made its claim. The first such
// client of a snapshot has every process's NSpid read (sandboxesRead).
void readProcessFacts(GraphSnapshot* s, const Global& g, bool* sandboxesRead);

// Is pid running PipeWire's own binary (pipewire or pipewire-pulse)?
bool runsPipeWire(int32_t pid);

// Does pid name a process that runs, not one that waits to be reaped?
bool isLiveProcess(int32_t pid);

// Is ancestor among the parents, grandparents and so on of pid, as /proc has
// them now? False when either is no running process, or pid is ancestor.
bool descendsFrom(int32_t pid, int32_t ancestor);

// Is pid, with every process below it, for a host to leave out? Not when it
// stands above our own parent (PID 1, a service manager, a session leader):
// its tree would hold the host and everything beside it. Our parent itself,
// the usual host, leaves out its tree.
bool leavesOutItsTree(int32_t pid);

}  // namespace pwb
