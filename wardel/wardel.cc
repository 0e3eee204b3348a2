#include "wardel/src/supervise.h"

int main(int argc, char** argv) { return drovar::wardel::wardel_main(argc, argv); }
