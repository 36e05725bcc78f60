// SPDX-License-Identifier: MIT
#include "support/graph_fixture.h"

#include <spa/utils/json.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/pipewire/graph_rules.h"

namespace pwb {
namespace {

// One JSON value as text: a string unescaped, anything else as written.
std::string textOf(const char* value, int length) {
  if (!spa_json_is_string(value, length)) return std::string(value, size_t(length));
  // Unescaping never lengthens the text, so the length with its quotes, plus one byte for the
  // terminator, is room enough. The string is then cut at the terminator.
  std::string out(size_t(length) + 1, '\0');
  int n = spa_json_parse_stringn(value, length, out.data(), int(out.size()));
  out.resize(n > 0 ? std::strlen(out.c_str()) : 0);
  return out;
}

// Calls each(key, value, length, object) for every member of the object
// that it has just been entered; object can be entered at value. False on
// a malformed object.
bool forEachMember(spa_json* object,
                   const std::function<bool(const std::string&, const char*, int, spa_json*)>& each) {
  char key[512];
  while (spa_json_get_string(object, key, sizeof key) > 0) {
    const char* value;
    // The key has been consumed, so this yields its value and leaves object where a container can
    // be entered. If each doesn't enter it, the next step skips its contents.
    int length = spa_json_next(object, &value);
    if (length <= 0) return false;
    if (!each(key, value, length, object)) return false;
  }
  return true;
}

// Calls each(value, length, array) for every item of an array just entered.
bool forEachItem(spa_json* array, const std::function<bool(const char*, int, spa_json*)>& each) {
  const char* value;
  int length;
  while ((length = spa_json_next(array, &value)) > 0)
    if (!each(value, length, array)) return false;
  // A length of 0 is the array's closing bracket and a negative one a parse error, so a broken
  // array isn't taken for a short one.
  return length == 0;
}

std::optional<int64_t> numberOf(const char* value, int length) {
  // value points into the whole JSON text and isn't terminated where the number ends, so exactly
  // length characters are copied out first.
  std::string text(value, size_t(length));
  return parseNumber<int64_t>(&text);
}

bool readProps(spa_json* at, const char* value, int length, Props& props) {
  if (!spa_json_is_object(value, length)) return false;
  spa_json sub;
  spa_json_enter(at, &sub);
  return forEachMember(&sub, [&](const std::string& key, const char* v, int n, spa_json*) {
    // Values are kept as text, and nulls and containers are passed over without failing: {"a":
    // 48000, "b": null} adds only "a" with "48000". A key already in props is overwritten.
    if (!spa_json_is_container(v, n) && !spa_json_is_null(v, n)) props[key] = textOf(v, n);
    return true;
  });
}

std::optional<pw_node_state> stateNamed(const std::string& name) {
  if (name == "error") return PW_NODE_STATE_ERROR;
  if (name == "creating") return PW_NODE_STATE_CREATING;
  if (name == "suspended") return PW_NODE_STATE_SUSPENDED;
  if (name == "idle") return PW_NODE_STATE_IDLE;
  if (name == "running") return PW_NODE_STATE_RUNNING;
  return std::nullopt;
}

// The text of the container that starts at value, which in has just
// given; in moves past it.
std::string containerText(spa_json* in, const char* value) {
  // Walking sub to its end is what moves in forward. For "[1,2]" the closing bracket is at offset
  // 4, so 4 + 1 - 0 gives all 5 characters, brackets included.
  spa_json sub;
  spa_json_enter(in, &sub);
  const char* item;
  while (spa_json_next(&sub, &item) > 0) {
  }
  // The container's end put in at its closing bracket.
  return std::string(value, size_t(in->cur + 1 - value));
}

// The positions and rate of the first Format param (an array of objects).
void readFormat(const std::string& text, Global& g) {
  spa_json top, formats;
  spa_json_init(&top, text.data(), text.size());
  if (spa_json_enter_array(&top, &formats) <= 0) return;
  spa_json format;
  // An empty array ends here and leaves g as it was; objects after the first are not looked at.
  if (spa_json_enter_object(&formats, &format) <= 0) return;
  std::vector<std::string> positions;
  forEachMember(&format, [&](const std::string& key, const char* v, int n, spa_json* in) {
    if (key == "rate") {
      if (auto rate = numberOf(v, n)) g.formatRate = uint32_t(*rate);
    } else if (key == "position" && spa_json_is_array(v, n)) {
      spa_json items;
      spa_json_enter(in, &items);
      forEachItem(&items, [&](const char* p, int m, spa_json*) {
        positions.push_back(textOf(p, m));
        return true;
      });
    }
    return true;
  });
  // The rate is kept for whatever object has a Format, the positions only for a playback stream.
  // This needs the media class in g.props, so readInfo calls here after its member loop.
  if (is(g.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) g.formatChannels = positions;
}

// Each pair is a field of a link's info and the property that it stands in for.
constexpr std::pair<const char*, const char*> kInfoProps[] = {
    {"output-node-id", PW_KEY_LINK_OUTPUT_NODE},
    {"output-port-id", PW_KEY_LINK_OUTPUT_PORT},
    {"input-node-id", PW_KEY_LINK_INPUT_NODE},
    {"input-port-id", PW_KEY_LINK_INPUT_PORT},
};

// Fills g from one info object. g.type must be set before the call, as the state is read only for
// a node; props and Format are then taken in whatever order the members come.
bool readInfo(spa_json* at, const char* value, int length, Global& g) {
  if (!spa_json_is_object(value, length)) return false;
  spa_json info;
  spa_json_enter(at, &info);
  std::string format;
  bool ok = forEachMember(&info, [&](const std::string& key, const char* v, int n, spa_json* in) {
    if (key == "props") return readProps(in, v, n, g.props);
    // A link's ends and a port's direction, where its props lack them.
    for (const auto& [field, prop] : kInfoProps)
      if (key == field && !g.prop(prop)) g.props[prop] = textOf(v, n);
    // The info says "output" or "input" where the property says "out" or "in"; whatever isn't
    // "output" becomes "in".
    if (key == "direction" && !g.prop(PW_KEY_PORT_DIRECTION))
      g.props[PW_KEY_PORT_DIRECTION] = textOf(v, n) == "output" ? "out" : "in";
    if (key == "state" && g.type == PW_TYPE_INTERFACE_Node) {
      g.state = stateNamed(textOf(v, n));
    } else if (key == "params" && spa_json_is_object(v, n)) {
      spa_json params;
      spa_json_enter(in, &params);
      forEachMember(&params, [&](const std::string& name, const char* p, int m, spa_json* ps) {
        // Only the text is saved here, since the props may come after the params in the same
        // object.
        if (name == "Format" && spa_json_is_array(p, m)) format = containerText(ps, p);
        return true;
      });
    }
    return true;
  });
  // Read once the props, the media class among them, are.
  if (ok && !format.empty()) readFormat(format, g);
  return ok;
}

// Reads one object of the dump into globals under its id. An object without a readable id, or with
// a malformed info, returns false, which makes the whole fixture fail.
bool readGlobal(spa_json* at, const char* value, int length, Globals& globals) {
  if (!spa_json_is_object(value, length)) return false;
  spa_json object;
  spa_json_enter(at, &object);
  Global g;
  // Optional rather than 0 for "missing", because 0 is a valid id: that of PipeWire's core.
  std::optional<int64_t> id;
  std::string infoText;
  bool ok = forEachMember(&object, [&](const std::string& key, const char* v, int n, spa_json* in) {
    if (key == "id") {
      id = numberOf(v, n);
    } else if (key == "type") {
      g.type = textOf(v, n);
    } else if (key == "info" && spa_json_is_object(v, n)) {
      infoText = containerText(in, v);  // read once the type is known
    } else if (key == "props" && spa_json_is_object(v, n)) {
      return readProps(in, v, n, g.props);  // a metadata's
    }
    return true;
  });
  if (!ok || !id) return false;
  g.id = uint32_t(*id);
  if (!infoText.empty()) {
    // The saved text is parsed as a document of its own: one step on top yields the object, and
    // readInfo enters it from there.
    spa_json top;
    spa_json_init(&top, infoText.data(), infoText.size());
    const char* v;
    int n = spa_json_next(&top, &v);
    if (n <= 0 || !readInfo(&top, v, n, g)) return false;
  }
  // std::move is only a cast here, so g.id is still intact when it picks the slot. A repeated id
  // replaces the earlier object.
  globals[g.id] = std::move(g);
  return true;
}

bool readProcess(spa_json* at, const char* value, int length, std::map<int32_t, ProcessFacts>& all) {
  if (!spa_json_is_object(value, length)) return false;
  spa_json object;
  spa_json_enter(at, &object);
  std::optional<int64_t> pid;
  ProcessFacts facts;
  bool ok = forEachMember(&object, [&](const std::string& key, const char* v, int n, spa_json* in) {
    if (key == "pid") {
      pid = numberOf(v, n);
    } else if (key == "ppid") {
      if (auto parent = numberOf(v, n)) facts.parent = int32_t(*parent);
    } else if (key == "exe" && spa_json_is_string(v, n)) {
      std::string exe = textOf(v, n);
      const std::string deleted = " (deleted)";
      // Linux appends this mark to the exe link once the file is unlinked, as an upgrade does.
      // "/usr/bin/pipewire (deleted)" thus still gives the program "pipewire" and sets
      // runsPipeWire.
      if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
      // Without a slash rfind returns npos, and npos + 1 wraps to 0, so a bare name is kept whole.
      std::string program = exe.substr(exe.rfind('/') + 1);
      facts.runsPipeWire = program == "pipewire" || program == "pipewire-pulse";
      facts.program = program;
    } else if (key == "nspid" && spa_json_is_array(v, n)) {
      spa_json items;
      spa_json_enter(in, &items);
      // The order is kept, outermost namespace first as in /proc; parseGraphFixture picks a level
      // by its index.
      return forEachItem(&items, [&](const char* p, int m, spa_json*) {
        if (auto inner = numberOf(p, m)) facts.nspid.push_back(int32_t(*inner));
        return true;
      });
    } else if (key == "flatpak" && spa_json_is_string(v, n)) {
      facts.flatpak = textOf(v, n);
    }
    return true;
  });
  if (!ok || !pid) return false;
  all[int32_t(*pid)] = std::move(facts);
  return true;
}

// A value that isn't an array gives an empty list, and items that aren't numbers are skipped, so a
// bad list doesn't fail the fixture.
std::vector<int32_t> readPids(spa_json* at, const char* value, int length) {
  std::vector<int32_t> pids;
  if (!spa_json_is_array(value, length)) return pids;
  spa_json items;
  spa_json_enter(at, &items);
  forEachItem(&items, [&](const char* p, int m, spa_json*) {
    if (auto pid = numberOf(p, m)) pids.push_back(int32_t(*pid));
    return true;
  });
  return pids;
}

}  // namespace

// Builds the fixture in steps that rely on each other: the members are read, the PIDs turned into
// the tool's view, the index built, our nodes found, then the tap rule and the links derived from
// them. On failure it returns null and writes the reason to *why, which must not be null; on
// success *why is left alone.
std::unique_ptr<GraphFixture> parseGraphFixture(const std::string& text, std::string* why) {
  auto fixture = std::make_unique<GraphFixture>();
  GraphSnapshot& s = fixture->snapshot;
  spa_json top, root;
  spa_json_init(&top, text.data(), text.size());
  if (spa_json_enter_object(&top, &root) <= 0) {
    *why = "not a JSON object";
    return nullptr;
  }
  std::string failed;
  bool ok = forEachMember(&root, [&](const std::string& key, const char* v, int n, spa_json* in) {
    if (key == "made") {
      fixture->made = textOf(v, n);
    } else if (key == "pipewire") {
      fixture->pipewire = textOf(v, n);
    } else if (key == "self") {
      // A value that can't be read as a number becomes 0.
      s.self = int32_t(numberOf(v, n).value_or(0));
    } else if (key == "parent") {
      s.parent = int32_t(numberOf(v, n).value_or(0));
    } else if (key == "tap") {
      fixture->tap = readPids(in, v, n);
    } else if (key == "processes" && spa_json_is_array(v, n)) {
      spa_json items;
      spa_json_enter(in, &items);
      if (!forEachItem(&items, [&](const char* p, int m, spa_json* at) {
            return readProcess(at, p, m, s.processes);
          }))
        failed = "a process";
    } else if (key == "dump" && spa_json_is_array(v, n)) {
      spa_json items;
      spa_json_enter(in, &items);
      if (!forEachItem(&items, [&](const char* p, int m, spa_json* at) {
            return readGlobal(at, p, m, fixture->globals);
          }))
        failed = "a dump object";
    }
    // Stops at the first bad list; failed then names it in the message, while a parse error
    // elsewhere leaves failed empty and reads "malformed JSON".
    return failed.empty();
  });
  if (!ok || !failed.empty()) {
    *why = failed.empty() ? "malformed JSON" : "malformed " + failed;
    return nullptr;
  }
  // A tool in a sandbox of its own PID namespace sees the processes there by
  // their PIDs there, and the server's PIDs are of another namespace.
  if (auto tool = s.processes.find(s.self);
      tool != s.processes.end() && tool->second.nspid.size() > 1) {
    // The tool's own level in the nspid lists. With [500, 2] for the tool, depth is 2: a process
    // with [510, 7] becomes 7, and one with only [400] lies outside and is dropped.
    const size_t depth = tool->second.nspid.size();
    std::map<int32_t, int32_t> inner;
    for (const auto& [pid, facts] : s.processes)
      if (facts.nspid.size() >= depth) inner[pid] = facts.nspid[depth - 1];
    std::map<int32_t, ProcessFacts> seen;
    for (const auto& [pid, facts] : s.processes) {
      // Asked with count before inner[pid] is used, since operator[] would insert a 0 for a
      // process outside.
      if (!inner.count(pid)) continue;
      ProcessFacts& there = seen[inner[pid]] = facts;
      // Drops the levels above the tool's, so that each list starts with the PID in its namespace:
      // at depth 2, [510, 7, 1] becomes [7, 1].
      there.nspid.erase(there.nspid.begin(), there.nspid.begin() + long(depth - 1));
      // A parent outside the namespace becomes 0, as the kernel itself reports it to a process
      // inside.
      there.parent = inner.count(facts.parent) ? inner[facts.parent] : 0;
    }
    // self is in inner for certain, its own list being exactly depth long. The parent may stand
    // outside and then becomes 0.
    s.self = inner[s.self];
    s.parent = inner.count(s.parent) ? inner[s.parent] : 0;
    // Ends the life of the iterator tool, so nothing below may use it.
    s.processes = std::move(seen);
    s.serverPidsOurs = false;
  }
  fixture->index = indexOf(fixture->globals);
  // The snapshot points into the fixture that holds it: it is valid only while that fixture lives,
  // and a copy's snapshot would still point at the original's maps.
  s.globals = &fixture->globals;
  s.index = &fixture->index;
  for (const auto& [id, g] : fixture->globals) {
    if (g.type != PW_TYPE_INTERFACE_Node) continue;
    const std::string* mediaClass = g.prop(PW_KEY_MEDIA_CLASS);
    // Both ids must be known before the link loop below, which keeps only links into these two
    // nodes. If several nodes share a class, the last one visited stays.
    if (is(mediaClass, "Private/Capture/Audio")) s.captureNode = id;
    if (is(mediaClass, "Private/Mix/Audio")) s.playersNode = id;
  }
  // The capture leaves out the process it was given and itself; which of
  // them leave out their trees follows from where they stand.
  TapRule tap;
  for (int32_t pid : fixture->tap)
    if (pid > 0) tap.pids.push_back(pid);
  tap.pids.push_back(s.self);
  // Reads the snapshot's processes, so it must come after their PIDs have been translated.
  tap.treeRoots = treeRootsOf(s, tap.pids);
  s.taps.push_back(tap);
  // Our links are those of our node's client.
  std::string ourClient;
  if (const Global* capture = s.find(s.captureNode))
    if (const std::string* client = capture->prop(PW_KEY_CLIENT_ID)) ourClient = *client;
  // The main device: the sink our clock input is linked from.
  for (const auto& [id, g] : fixture->globals) {
    if (g.type != PW_TYPE_INTERFACE_Link) continue;
    std::optional<uint32_t> in = parseId(g.prop(PW_KEY_LINK_INPUT_NODE));
    std::optional<uint32_t> out = parseId(g.prop(PW_KEY_LINK_OUTPUT_NODE));
    std::optional<uint32_t> outPort = parseId(g.prop(PW_KEY_LINK_OUTPUT_PORT));
    std::optional<uint32_t> inPort = parseId(g.prop(PW_KEY_LINK_INPUT_PORT));
    // A link that lacks one of its four ends is left out of both lists.
    if (!in || !out || !outPort || !inPort) continue;
    if (*in != s.captureNode && *in != s.playersNode) continue;
    // A link that names no client counts as foreign, and the null test must come first because the
    // property is dereferenced next.
    if (g.prop(PW_KEY_CLIENT_ID) == nullptr || *g.prop(PW_KEY_CLIENT_ID) != ourClient) {
      fixture->foreign.push_back({*out, *outPort, *in, *inPort});
      continue;
    }
    fixture->ours.push_back({*out, *outPort, *in, *inPort});
    // Only our own links get here, so a foreign link can't name the main device. If 40:41 is
    // linked to 60:63 and port 63 has the channel "BC", mainDevice becomes the name of node 40.
    auto port = fixture->globals.find(*inPort);
    if (port != fixture->globals.end() && is(port->second.prop(PW_KEY_AUDIO_CHANNEL), "BC"))
      if (auto sink = fixture->globals.find(*out); sink != fixture->globals.end())
        if (const std::string* name = sink->second.prop(PW_KEY_NODE_NAME)) s.mainDevice = *name;
  }
  return fixture;
}

std::unique_ptr<GraphFixture> loadGraphFixture(const std::string& path, std::string* why) {
  std::ifstream file(path);
  if (!file) {
    *why = "cannot read " + path;
    return nullptr;
  }
  std::stringstream text;
  text << file.rdbuf();
  // The text is a temporary that lasts for this call; that is enough, as the fixture keeps its own
  // strings and no parser position.
  return parseGraphFixture(text.str(), why);
}

}  // namespace pwb
