#include "annalet/src/serve.h"

int main(int argc, char** argv) { return drovar::annalet::annalet_main(argc, argv); }
