// The helper SQL functions that the agent installs in schema quorlax.
//
// Each function is SECURITY DEFINER, so a monitoring role without superuser
// rights sees every session, lock and relation size (and, off-host, every
// pg_stat_statements row) through the rights of the installing role. For
// that reason every function fixes its search_path to pg_catalog then
// pg_temp: a caller cannot shadow the unqualified names of a body with
// objects of its own and run them as the installer.
//
// A catalogue maps a server version key ("9.6") to the ordered CREATE OR
// REPLACE statements of the set for servers from that version on. Result
// columns are named c1, c2, ... and are read by position.
#ifndef QX_QX_PGSQL_METRICS_HELPER_FUNCS_CATALOGUE_H_
#define QX_QX_PGSQL_METRICS_HELPER_FUNCS_CATALOGUE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qx::helper_funcs {

using Catalogue = std::map<std::string, std::vector<std::string>>;

// Sets read on the server itself: keys 8.4, 9.0, 9.2, 9.4, 9.6, eight
// statements each (get_func_version first).
const Catalogue& OnHostFunctions();

// Sets over pg_stat_statements for off-host mode: keys 8.4, 9.0, 9.2 (five
// statements), 9.4, 13 and 17 (seven; 13 reads total_exec_time, which
// replaced total_time, and 17 the shared_blk_*_time columns, which replaced
// blk_*_time). Every set has the batch text read get_stat_queries, from
// 9.4 on also get_stat_queries_pk. `view` is the view's name as written into the bodies,
// schema-qualified and quoted where the extension lives
// ("\"public\".pg_stat_statements"), since the bodies' search_path no
// longer reaches the extension's schema.
Catalogue OffHostFunctions(std::string_view view);

}  // namespace qx::helper_funcs

#endif  // QX_QX_PGSQL_METRICS_HELPER_FUNCS_CATALOGUE_H_
