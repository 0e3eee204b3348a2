#include "cli/entry.h"

int main(int argc, char** argv) { return drovar::drovar_main(argc, argv); }
