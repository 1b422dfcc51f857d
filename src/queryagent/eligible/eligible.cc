#include "queryagent/eligible/eligible.h"

namespace qx::eligible {

filter::Result EligibleFilter::Check(ts::TimePoint, const filter::Event& e, filter::Result r) {
  std::string_view action = e.Action();
  if (action != "query" && action != "execute") return r | filter::kDrop;
  if (e.IsCursorOp()) return r | filter::kDrop;
  // An event without its text stays, as unimportant, whatever its tags say.
  if (e.TextIsEmpty()) return r | filter::kUnimportant;
  for (const digest::Tag& tag : e.Tags()) {
    if (tag.Name == "qxopts" && tag.Value == "sampleexplain") return r | filter::kDrop;
  }
  return r;
}

}  // namespace qx::eligible
