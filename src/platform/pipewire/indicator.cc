// SPDX-License-Identifier: MIT
// pipewire-pulse lists a Stream/Input/Audio node as a recording (a source
// output) when the node states a format, in its Format or EnumFormat param.
// The capture's own node cannot be one: WirePlumber 0.4 takes up every
// Stream/* node whose EnumFormat it can read, lets players that name it as
// their target link into it, and configures the ports of a running stream,
// which the stream refuses, and then waits for it for ever. This node states
// only its Format: WirePlumber finds no format to use and leaves it alone,
// and with no ports nothing can be linked to it. It is never scheduled, so
// nothing of it runs on the data thread.
#include "platform/pipewire/indicator.h"

#include <spa/node/node.h>
#include <spa/node/utils.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/hook.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pwb {

struct Indicator {
  spa_node node{};
  spa_hook_list hooks{};
  spa_param_info params[2]{};
  spa_node_info info{};
  uint32_t rate = 0;
  MixerVolume* volume = nullptr;
  float master = 1.0f;  // SPA_PROP_volume, which pipewire-pulse leaves at 1
  float channels[2] = {1.0f, 1.0f};
  bool mute = false;
  pw_proxy* proxy = nullptr;
  spa_hook proxyListener{};
  std::function<void()> removed;
};

namespace {

int addListener(void* object, spa_hook* listener, const spa_node_events* events, void* data) {
  auto* indicator = static_cast<Indicator*>(object);
  spa_hook_list save;
  spa_hook_list_isolate(&indicator->hooks, &save, listener, events, data);
  indicator->info.change_mask = SPA_NODE_CHANGE_MASK_FLAGS | SPA_NODE_CHANGE_MASK_PARAMS;
  spa_node_emit_info(&indicator->hooks, &indicator->info);
  indicator->info.change_mask = 0;
  spa_hook_list_join(&indicator->hooks, &save);
  return 0;
}

int setCallbacks(void*, const spa_node_callbacks*, void*) { return 0; }

int sync(void* object, int seq) {
  spa_node_emit_result(&static_cast<Indicator*>(object)->hooks, seq, 0, 0, nullptr);
  return 0;
}

// Its format, and the volume and mute a mixer last set, as mixers show it.
int enumParams(void* object, int seq, uint32_t id, uint32_t start, uint32_t num, const spa_pod*) {
  auto* indicator = static_cast<Indicator*>(object);
  if (start > 0 || num == 0) return 0;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_result_node_params result{id, 0, 1, nullptr};
  if (id == SPA_PARAM_Format) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = indicator->rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    result.param = spa_format_audio_raw_build(&b, SPA_PARAM_Format, &info);
  } else if (id == SPA_PARAM_Props) {
    const uint32_t map[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    result.param = static_cast<spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_volume,
        SPA_POD_Float(indicator->master), SPA_PROP_mute, SPA_POD_Bool(indicator->mute),
        SPA_PROP_channelVolumes, SPA_POD_Array(sizeof(float), SPA_TYPE_Float, 2, indicator->channels),
        SPA_PROP_channelMap, SPA_POD_Array(sizeof(uint32_t), SPA_TYPE_Id, 2, map)));
  } else {
    return -ENOENT;
  }
  spa_node_emit_result(&indicator->hooks, seq, 0, SPA_RESULT_TYPE_NODE_PARAMS, &result);
  return 0;
}

// A mixer's volume or mute (pipewire-pulse sets channelVolumes and mute)
// goes to the capture, which scales its inputs by it from its next cycle
// on, and mixers are told of the new Props.
int setParam(void* object, uint32_t id, uint32_t, const spa_pod* param) {
  auto* indicator = static_cast<Indicator*>(object);
  if (id != SPA_PARAM_Props || param == nullptr || !spa_pod_is_object(param)) return 0;
  const auto* props = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(props, prop) {
    switch (prop->key) {
      case SPA_PROP_volume: {
        float v;
        if (spa_pod_get_float(&prop->value, &v) == 0 && v >= 0) indicator->master = v;
        break;
      }
      case SPA_PROP_mute: {
        bool m;
        if (spa_pod_get_bool(&prop->value, &m) == 0) indicator->mute = m;
        break;
      }
      case SPA_PROP_channelVolumes: {
        float v[SPA_AUDIO_MAX_CHANNELS];
        uint32_t n = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, v, SPA_AUDIO_MAX_CHANNELS);
        // Mono sets both sides.
        if (n >= 1) indicator->channels[0] = indicator->channels[1] = std::max(v[0], 0.0f);
        if (n >= 2) indicator->channels[1] = std::max(v[1], 0.0f);
        break;
      }
      default:
        break;
    }
  }
  MixerVolume* volume = indicator->volume;
  volume->left.store(indicator->master * indicator->channels[0], std::memory_order_relaxed);
  volume->right.store(indicator->master * indicator->channels[1], std::memory_order_relaxed);
  volume->mute.store(indicator->mute, std::memory_order_relaxed);
  indicator->params[1].flags ^= SPA_PARAM_INFO_SERIAL;
  indicator->info.change_mask = SPA_NODE_CHANGE_MASK_PARAMS;
  spa_node_emit_info(&indicator->hooks, &indicator->info);
  indicator->info.change_mask = 0;
  return 0;
}
int setIo(void*, uint32_t, void*, size_t) { return 0; }
int sendCommand(void*, const spa_command*) { return 0; }

const spa_node_methods methods = [] {
  spa_node_methods m{};
  m.version = SPA_VERSION_NODE_METHODS;
  m.add_listener = addListener;
  m.set_callbacks = setCallbacks;
  m.sync = sync;
  m.enum_params = enumParams;
  m.set_param = setParam;
  m.set_io = setIo;
  m.send_command = sendCommand;
  return m;
}();

void onProxyDestroy(void* data) {
  auto* indicator = static_cast<Indicator*>(data);
  spa_hook_remove(&indicator->proxyListener);
  indicator->proxy = nullptr;
}

// The server removed the node while we still show it.
void onProxyRemoved(void* data) { static_cast<Indicator*>(data)->removed(); }

const pw_proxy_events proxyEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = onProxyRemoved;
  e.destroy = onProxyDestroy;
  return e;
}();

}  // namespace

Indicator* showRecording(pw_core* core, const std::string& nodeName, const std::string& description,
                         const std::string& application, uint32_t rate, MixerVolume* volume,
                         std::function<void()> removed) {
  auto* indicator = new Indicator;
  indicator->rate = rate;
  indicator->volume = volume;
  indicator->removed = std::move(removed);
  spa_hook_list_init(&indicator->hooks);
  indicator->node.iface =
      SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Node, SPA_VERSION_NODE, &methods, indicator);
  // Value-initialised rather than by SPA's macros, whose partial compound
  // literals some compilers warn of.
  indicator->params[0] = spa_param_info{};
  indicator->params[0].id = SPA_PARAM_Format;
  indicator->params[0].flags = SPA_PARAM_INFO_READ;
  indicator->params[1] = spa_param_info{};
  indicator->params[1].id = SPA_PARAM_Props;
  indicator->params[1].flags = SPA_PARAM_INFO_READWRITE;
  indicator->info = spa_node_info{};
  indicator->info.params = indicator->params;
  indicator->info.n_params = 2;

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_APP_ICON_NAME, "media-record", PW_KEY_MEDIA_ICON_NAME, "media-record", nullptr);
  // Mixers list a recording by its node's application.name.
  pw_properties_set(props, PW_KEY_APP_NAME, application.c_str());
  pw_properties_set(props, PW_KEY_NODE_NAME, nodeName.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, description.c_str());
  pw_properties_set(props, PW_KEY_MEDIA_NAME, description.c_str());
  // The recording runs while the capture does. pipewire-pulse 1.x reads
  // that from this property; 0.3.65 reads it from the node's own state,
  // which stays idle, so there it shows as corked.
  pw_properties_set(props, "pulse.corked", "false");
  indicator->proxy = static_cast<pw_proxy*>(
      pw_core_export(core, SPA_TYPE_INTERFACE_Node, &props->dict, &indicator->node, 0));
  pw_properties_free(props);
  if (indicator->proxy == nullptr) {
    delete indicator;
    return nullptr;
  }
  pw_proxy_add_listener(indicator->proxy, &indicator->proxyListener, &proxyEvents, indicator);
  return indicator;
}

void hideRecording(Indicator* indicator) {
  if (indicator == nullptr) return;
  // Its destroy event clears proxy; a broken connection may have done so.
  if (indicator->proxy != nullptr) {
    spa_hook_remove(&indicator->proxyListener);
    pw_proxy_destroy(indicator->proxy);
  }
  delete indicator;
}

}  // namespace pwb
