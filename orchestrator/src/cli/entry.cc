#include "cli/entry.h"
namespace drovar {
int drovar_main(int, char**) { return 1; }
}
