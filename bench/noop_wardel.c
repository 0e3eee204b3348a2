/* A stand-in for wardel, for benchmarks of drovar's own cost per task: it
   completes every Run at once with a null value, without starting the task's
   program, registering with the Supervisor or reaching the slot's relay.
   Reads the top-level "run_id" and "lease_epoch" of the pretty-printed
   run-spec.json and writes run-result.json.

     noop_wardel run [...] --spec run-spec.json --result-file run-result.json */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char *field(const char *spec, const char *key) {
  char pat[64];
  snprintf(pat, sizeof pat, "\n  \"%s\": ", key);
  const char *at = strstr(spec, pat);
  if (!at) return NULL;
  at += strlen(pat);
  size_t n = strcspn(at, ",\n");
  char *v = malloc(n + 1);
  memcpy(v, at, n);
  v[n] = 0;
  return v;
}

int main(int argc, char **argv) {
  const char *spec_path = NULL, *result_path = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!strcmp(argv[i], "--spec")) spec_path = argv[i + 1];
    if (!strcmp(argv[i], "--result-file")) result_path = argv[i + 1];
  }
  if (!spec_path || !result_path) return 2;
  FILE *f = fopen(spec_path, "rb");
  if (!f) return 3;
  static char spec[1 << 20];
  size_t n = fread(spec, 1, sizeof spec - 1, f);
  spec[n] = 0;
  fclose(f);
  char *run_id = field(spec, "run_id"), *epoch = field(spec, "lease_epoch");
  if (!run_id || !epoch) return 4;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ms = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  FILE *out = fopen(result_path, "wb");
  if (!out) return 5;
  fprintf(out,
          "{\"result\":{\"run_id\":%s,\"attempt_id\":\"fake-attempt\",\"lease_epoch\":%s,"
          "\"state\":\"completed\",\"started_at_unix_ms\":%lld,\"finished_at_unix_ms\":%lld,"
          "\"value\":null}}\n",
          run_id, epoch, ms, ms);
  return fclose(out) == 0 ? 0 : 6;
}
