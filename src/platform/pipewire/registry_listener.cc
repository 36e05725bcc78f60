// SPDX-License-Identifier: MIT
// The connection's registry listener: it feeds the mirror (Connection::
// globals) from the registry's events and from the proxies it binds to
// follow nodes, clients and the "default" and "settings" metadata, and tells
// the connection's hooks what was added and removed.
#include <pipewire/extensions/metadata.h>

#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"

namespace pwb {

// A proxy bound to follow one global: a node's or client's info, or the
// values of a metadata object.
struct Bound {
  Connection* connection = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool announced = false;  // the onAdded hooks have heard of it
};

namespace {

void announce(Connection* c, const Global& g) {
  if (g.type == PW_TYPE_INTERFACE_Client) {
    if (auto pid = clientPid(g)) noteProcess(*pid);
  } else if (g.type == PW_TYPE_INTERFACE_Node) {
    if (is(g.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink")) deviceObject(c, g.id);
  }
  for (auto& hook : c->onAdded) hook(g);
}

// The first info of a node or client completes its props, so the hooks hear
// of it only then.
void onInfo(Bound* b, const spa_dict* props, std::optional<pw_node_state> state) {
  Connection* c = b->connection;
  auto it = c->globals.find(b->id);
  if (it == c->globals.end()) return;
  Global& g = it->second;
  noteInfo(g, props, state);
  if (g.type == PW_TYPE_INTERFACE_Client && !g.ownPidRead && g.prop(PW_KEY_SEC_PID)) {
    g.ownPid = readOwnPid(g);
    g.ownPidRead = true;
  }
  if (!b->announced) {
    b->announced = true;
    announce(c, g);
  }
}

void onNodeInfo(void* data, const pw_node_info* info) {
  std::optional<pw_node_state> state;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) state = info->state;
  onInfo(static_cast<Bound*>(data),
         (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) ? info->props : nullptr, state);
}

// The hooks hear of a playback stream's channel positions as they change.
void onNodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                 const spa_pod* param) {
  (void)seq;
  (void)index;
  (void)next;
  Bound* b = static_cast<Bound*>(data);
  if (id != SPA_PARAM_Format) return;
  auto it = b->connection->globals.find(b->id);
  if (it == b->connection->globals.end()) return;
  if (noteFormat(it->second, param) && b->announced) {
    for (auto& hook : b->connection->onAdded) hook(it->second);
  }
}

void onClientInfo(void* data, const pw_client_info* info) {
  onInfo(static_cast<Bound*>(data),
         (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) ? info->props : nullptr, std::nullopt);
}

// Only values about the whole graph (subject 0) are kept.
int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                       const char* value) {
  (void)type;
  Bound* b = static_cast<Bound*>(data);
  if (subject == PW_ID_CORE) noteMetadata(b->connection->metadata[b->id], key, value);
  return 0;
}

const pw_node_events nodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  e.param = onNodeParam;
  return e;
}();

const pw_client_events clientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = onClientInfo;
  return e;
}();

const pw_metadata_events metadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = onMetadataProperty;
  return e;
}();

Bound* bind(Connection* c, uint32_t id, const char* type, uint32_t version) {
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(c->registry, id, type, version, 0));
  if (proxy == nullptr) return nullptr;
  auto* b = new Bound;
  b->connection = c;
  b->id = id;
  b->proxy = proxy;
  c->bound[id] = b;
  return b;
}

void unbind(Bound* b) {
  spa_hook_remove(&b->listener);
  pw_proxy_destroy(b->proxy);
  delete b;
}

void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
              const spa_dict* props) {
  (void)permissions;
  (void)version;
  auto* c = static_cast<Connection*>(data);
  const Global& stored = addGlobal(c->globals, id, type, props);

  if (stored.type == PW_TYPE_INTERFACE_Node) {
    if (Bound* b = bind(c, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE)) {
      auto* node = reinterpret_cast<pw_node*>(b->proxy);
      pw_node_add_listener(node, &b->listener, &nodeEvents, b);
      if (followsFormat(stored)) {
        uint32_t format = SPA_PARAM_Format;
        pw_node_subscribe_params(node, &format, 1);
      }
      c->bindCount++;
      return;
    }
  } else if (stored.type == PW_TYPE_INTERFACE_Client) {
    if (Bound* b = bind(c, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT)) {
      pw_client_add_listener(reinterpret_cast<pw_client*>(b->proxy), &b->listener, &clientEvents,
                             b);
      c->bindCount++;
      return;
    }
  } else if (stored.type == PW_TYPE_INTERFACE_Metadata) {
    const std::string* name = stored.prop(PW_KEY_METADATA_NAME);
    if (is(name, "default") || is(name, "settings")) {
      if (Bound* b = bind(c, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA)) {
        b->announced = true;
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(b->proxy), &b->listener,
                                 &metadataEvents, b);
        c->bindCount++;
      }
    }
  }
  // A node or client whose bind failed is announced with the registry's props.
  announce(c, stored);
}

void onGlobalRemove(void* data, uint32_t id) {
  auto* c = static_cast<Connection*>(data);
  auto it = c->globals.find(id);
  if (it == c->globals.end()) return;
  auto bound = c->bound.find(id);
  if (bound == c->bound.end() || bound->second->announced) {
    for (auto& hook : c->onRemoved) hook(it->second);
  }
  if (bound != c->bound.end()) {
    unbind(bound->second);
    c->bound.erase(bound);
  }
  c->metadata.erase(id);
  forgetDevice(c, id);
  c->globals.erase(it);
}

const pw_registry_events registryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

}  // namespace

void mirrorRegistry(Connection* c) {
  pw_registry_add_listener(c->registry, &c->registryListener, &registryEvents, c);
}

void unbindAll(Connection* c) {
  for (auto& [id, b] : c->bound) unbind(b);
  c->bound.clear();
}

bool requestFormat(Connection* c, uint32_t nodeId) {
  auto bound = c->bound.find(nodeId);
  auto it = c->globals.find(nodeId);
  if (bound == c->bound.end() || it == c->globals.end()) return false;
  it->second.formatRate.reset();
  pw_node_enum_params(reinterpret_cast<pw_node*>(bound->second->proxy), 0, SPA_PARAM_Format, 0, 1,
                      nullptr);
  return true;
}

}  // namespace pwb
