// The records that cross between the agent and the backend, with their JSON
// keys. Members are written in the order listed here (see json.h for the
// flags). 64-bit query ids travel as strings of decimal digits, byte strings
// as base64, times as 32-bit Unix seconds.
//
// Plain values: copy freely; nothing here is shared or locked.
#ifndef QX_API_CLIENT_RECORDS_H_
#define QX_API_CLIENT_RECORDS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api_client/json.h"
#include "core/ts/ts.h"

namespace qx::api_client {

// Times travel as their number of seconds.
inline void ToJSON(JsonWriter& w, ts::Ts t) { w.Uint(static_cast<uint32_t>(t)); }
inline void FromJSON(const nlohmann::json& j, ts::Ts* out, JsonReader& r) {
  // Starts from the current time, so when the integer reader stores nothing, as for null, the old
  // time is written back unchanged.
  uint32_t v = *out;
  FromJSON(j, &v, r);
  *out = v;
}

// One task's line of a check-in.
struct AgentTaskStatus {
  // Callers may fill a status by position, as in {"t", "OK", "", 5}. Three of the members are
  // strings, so swapping two of them would still compile but put values under the wrong keys.
  std::string Name;
  std::string Status;
  std::string Event;
  ts::Ts Ts{};

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("status", s.Status);
    v("event", s.Event);
    v("ts", s.Ts);
  }
};

// A check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  ts::Ts Started{};
  std::string Sha;
  ts::Ts Ts{};
  // An empty list is written as null and not as [].
  std::vector<AgentTaskStatus> Tasks;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    // Nothing in a check-in is left out when empty: an unset time is sent as 0 and an unset string
    // as "".
    v("pid", s.Pid);
    v("version", s.Version);
    v("started", s.Started);
    v("sha", s.Sha);
    v("ts", s.Ts);
    v("tasks", s.Tasks);
  }
};

// A named feature with its state. A feature that has only a name still sends all its strings, as
// "", and its time as 0; just the attributes disappear when there are none.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;
  // Moves whenever the state is reported or an attribute changes.
  ts::Ts Ts{};

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("state", s.State);
    v("severity", s.Severity);
    // The key is shorter than the member's name, so a search for StateExtra will not find it in
    // the JSON.
    v("extra", s.StateExtra);
    v("attributes", s.Attributes, kOmitEmpty);
    v("ts", s.Ts);
  }
};

// The value is written even when empty, so an option set to nothing can be told from an option
// that isn't in the map. An element with the value 1, no source and no flag becomes {"value":"1"}.
struct ConfigElem {
  std::string Value;
  std::string Source;
  bool Sensitive = false;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("value", s.Value);
    v("source", s.Source, kOmitEmpty);
    v("sensitive", s.Sensitive, kOmitEmpty);
  }
};

// The configuration the agent runs with, by option name.
struct ConfigData {
  // Being a std::map, it is written in sorted order of the option names, so equal configurations
  // give equal text.
  std::map<std::string, ConfigElem> Elems;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    // The key starts with a capital letter, unlike those of the elements, and must match exactly.
    v("Elems", s.Elems);
  }
};

// One check's outcome for a host. The ids are written here as JSON numbers and not as strings, and
// the two suppression values are numbers too, not booleans. Zero times and empty strings are still
// sent; only the two objects members at the end can be missing.
struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  ts::Ts CheckTs{};
  ts::Ts LastSeen{};
  bool Passed = false;
  // Eight bits wide, so 255 is the largest value it can hold; it is written as a number and not as
  // a character.
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;
  // Holds JSON text that goes into the output as JSON and not as a quoted string. Text that isn't
  // valid JSON makes writing the whole record fail.
  RawJSON Objects;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("host", s.Host);
    v("assertType", s.AssertType);
    v("checkTs", s.CheckTs);
    v("lastSeen", s.LastSeen);
    v("passed", s.Passed);
    v("suppressed", s.Suppressed);
    v("userSuppressed", s.UserSuppressed);
    v("condition", s.Condition);
    v("message", s.Message);
    v("severity", s.Severity);
    v("objectsID", s.ObjectsID, kOmitEmpty);
    v("objects", s.Objects, kOmitEmpty);
  }
};

// One reported occurrence. Its optional members vanish when empty, zero or false, while the others
// are sent in that state too, so a default Event still has a metric of "" and a score of 0. A NaN
// or infinite Duration or Score makes Marshal return an error for the whole event.
struct Event {
  ts::Ts Start{};
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;  // "system" when sent empty
  std::string Metric;
  double Duration = 0;  // seconds
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // query id
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("start", s.Start);
    v("uuid", s.UUID);
    v("host", s.Host);
    v("type", s.Type);
    v("category", s.Category, kOmitEmpty);
    v("group", s.Group);
    v("metric", s.Metric);
    v("duration", s.Duration);
    v("level", s.Level);
    v("score", s.Score);
    // Sent as a string because many JSON readers hold numbers as doubles, which are exact only up
    // to 2^53, and a digest can be as large as 18446744073709551615. Reading it back refuses a
    // bare number.
    v("digest", s.Digest, kAsText);
    v("message", s.Message);
    v("meta", s.Meta);
    v("action", s.Action, kOmitEmpty);
    // Zero and absent look the same on the wire, so a zero cannot be used to say anything of its
    // own.
    v("alert", s.Alert, kOmitEmpty);
    v("internal", s.Internal, kOmitEmpty);
    v("resolved", s.Resolved, kOmitEmpty);
  }
};

// One entry of the host listing. Most members are sent even when empty, so a host that was never
// deleted carries "deleted":0 and not a missing key. The id, parent and cluster are plain JSON
// numbers and must be whole and not negative.
struct Host {
  uint64_t ID = 0;
  std::string UUID;
  ts::Ts Created{};
  ts::Ts Updated{};
  ts::Ts Deleted{};
  ts::Ts LastSeen{};
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  std::vector<std::string> Bindings;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  // Each tag is kept as an unparsed JSON tree, so its shape is not checked when the host is read.
  std::vector<nlohmann::json> Tags;
  std::string Os;
  std::string Arch;
  std::map<std::string, std::string> Options;
  std::map<std::string, std::string> Credentials;
  ts::Ts Discovered{};

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("uuid", s.UUID);
    v("created", s.Created);
    v("updated", s.Updated);
    v("deleted", s.Deleted);
    v("lastSeen", s.LastSeen);
    v("parent", s.Parent);
    v("cluster", s.Cluster);
    v("name", s.Name);
    v("bindings", s.Bindings);
    v("type", s.Type);
    v("description", s.Description);
    v("status", s.Status);
    v("tags", s.Tags);
    v("os", s.Os);
    v("arch", s.Arch);
    // An empty map would otherwise be written as {}; with the flag the key is gone altogether.
    v("options", s.Options, kOmitEmpty);
    v("credentials", s.Credentials, kOmitEmpty);
    v("discovered", s.Discovered);
  }
};

// The answer of the host listing.
struct HostList {
  std::vector<Host> Data;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    // The list sits under a key and is not the top-level value, so a bare array isn't a valid
    // answer. Keys not named here are skipped on reading.
    v("data", s.Data);
  }
};

// A query digest.
struct Query {
  // Callers may fill a digest by position, so a member added before Digest shifts the values after
  // it.
  uint64_t Id = 0;
  ts::Ts Created{};
  std::string Type;
  std::string Digest;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("id", s.Id, kAsText);
    v("created", s.Created);
    v("type", s.Type);
    v("digest", s.Digest);
  }
};

// A result with no message is written as just its id, {"id":"r"}.
struct RuleResult {
  std::string Id;
  std::string Message;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("id", s.Id);
    v("message", s.Message, kOmitEmpty);
  }
};

struct ExplainError {
  // Signed, so a negative code can be carried.
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("codeStr", s.CodeStr);
    v("message", s.Message);
  }
};

// A sampled query.
struct QuerySample {
  uint64_t Query = 0;  // query id
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  ts::Ts Ts{};
  double Latency = 0;               // seconds
  std::optional<std::string> Text;  // null when absent
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::optional<std::string> Plan;  // JSON text of the plan, sent as a string
  // Three states are possible: not set, set but empty, and set with results.
  std::optional<std::vector<RuleResult>> FailedRules;
  // The type is qualified because the member has the same name and would hide it inside the
  // struct.
  std::optional<api_client::ExplainError> ExplainError;
  std::string ConnectionId;
  // Left out of Fields on purpose, so a sample that is written and read back has an empty map
  // here.
  std::map<std::string, std::string> Internal;  // never sent
  std::string TextEmptyReason;

  // Whether the text may be EXPLAINed: whole, without a sample error, and
  // not empty.
  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("query", s.Query, kAsText);
    v("db", s.Database);
    v("user", s.User);
    v("origin", s.Origin);
    v("applicationName", s.ApplicationName);
    v("host", s.Host);
    v("ts", s.Ts);
    v("latency", s.Latency);
    v("text", s.Text, kBase64);
    v("truncated", s.Truncated);
    v("sampleerror", s.SampleError, kOmitEmpty);
    v("samplewarnings", s.SampleWarnings, kOmitEmpty);
    // Written as a quoted string, so its own quotes are escaped: {"Plan":{}} becomes
    // "{\"Plan\":{}}".
    v("plan", s.Plan, kOmitEmpty);
    // Has no omit flag, so unset rules are sent as null, unlike the plan and the explain error,
    // whose keys disappear.
    v("FailedRules", s.FailedRules);
    v("explainError", s.ExplainError, kOmitEmpty);
    v("connectionId", s.ConnectionId, kOmitEmpty);
    v("textEmptyReason", s.TextEmptyReason, kOmitEmpty);
  }
};

struct Tag {
  std::string Key;
  std::string Value;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("value", s.Value);
  }
};

// A change to a set of tags: additions need key and value, removals just the key. Either list is
// sent as null when it has no entries.
struct TagsPayload {
  std::vector<Tag> Additions;
  std::vector<std::string> Removals;  // keys

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("additions", s.Additions);
    v("removals", s.Removals);
  }
};

}  // namespace qx::api_client

#endif  // QX_API_CLIENT_RECORDS_H_
