// A server module that stands in for a Citus installation in tests: it only
// defines the setting citus.version, which SHOW ALL lists once a loaded
// module defines it. Built without the server's headers: the module magic
// block and the one server function it calls are declared here as
// PostgreSQL 15 has them.
extern "C" {

struct Pg_magic_struct {
  int len;
  int version;
  int funcmaxargs;
  int indexmaxkeys;
  int namedatalen;
  int float8byval;
  char abi_extra[32];
};

__attribute__((visibility("default"))) const Pg_magic_struct* Pg_magic_func(void) {
  static const Pg_magic_struct magic = {
      sizeof(Pg_magic_struct), 1500, 100, 32, 64, 1, "PostgreSQL"};
  return &magic;
}

// From the server: guc.h.
void DefineCustomStringVariable(const char* name, const char* short_desc, const char* long_desc,
                                char** value, const char* boot_value, int context, int flags,
                                void* check_hook, void* assign_hook, void* show_hook);

static char* citus_version;

__attribute__((visibility("default"))) void _PG_init(void) {
  const int kUserSet = 6;  // PGC_USERSET
  DefineCustomStringVariable("citus.version", "Version of the Citus stand-in.", nullptr,
                             &citus_version, "11.0", kUserSet, 0, nullptr, nullptr, nullptr);
}

}  // extern "C"
