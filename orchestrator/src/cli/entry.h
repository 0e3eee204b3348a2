#pragma once
namespace drovar {
int drovar_main(int argc, char** argv);
}
