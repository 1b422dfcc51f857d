// The last stretch of the agent's set-up: turning the sampling, digest,
// binding and host-tag options into the process-wide settings that the
// sample, digest and connection code reads later.
//
// ApplySamplingSettings runs once on the start-up thread, after the
// check-ins; its fatal conditions end the process with status 1. The
// helpers below it are the pure steps, each giving its error text instead
// of ending the process.
#ifndef QX_METRICAGENT_SAMPLING_H_
#define QX_METRICAGENT_SAMPLING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbagent/options.h"
#include "metricagent/options.h"
#include "rt/error.h"

namespace qx::metricagent {

// Fills the whitelist, normalises `binding`, installs the digest limits and
// column-strip expressions, the comment mode, the gateway and the pattern
// filter, fills in credentials-file and sends the host tags.
void ApplySamplingSettings(Options& o, const dbagent::Options& d);

// The normalised binding list; nullopt leaves the text as it is (an
// unusable value). A list in a network namespace is an error
// ("invalid binding namespace <value>"): this platform has none.
rt::Result<std::optional<std::string>> NormaliseBinding(std::string_view binding);

// Every "%h" replaced by the host id in decimal, then every "%t" by the
// host type.
std::string FillCredentialsPlaceholders(std::string_view path, uint64_t host_id,
                                        std::string_view host_type);

// Each tag must consist of letters, digits and "#_,-" only; otherwise
// "Invalid host-tags value [a b]".
rt::Error CheckHostTags(const std::vector<std::string>& tags);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLING_H_
