/*
 * Program entry point: hands everything to app_main, which never returns.
 */
#include "program/app_main.h"

int main(int argc, char** argv) { qk::app::app_main(argc, argv); }
