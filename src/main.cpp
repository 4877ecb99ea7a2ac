/*
 * Gives the host library the query and run entries, without init or quit hooks.
 */
#include "plugin.hpp"

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, lentavo_query, lentavo_run};

MAIN()
