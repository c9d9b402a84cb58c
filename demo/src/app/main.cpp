// hyldrex-demo: one action per invocation, chosen by the command word.
#include "app/cli.hpp"

int main(int argc, char** argv) { return hyldrex::demo::dispatch(argc, argv); }
