// nshim_int: state shared by the modules of the Node.js worker shim.
#pragma once

#define NSHIM_PATH_LEN 1024

// The model directory, ending in "/"; empty until start-up has made it.
extern char nshim_js_path[NSHIM_PATH_LEN];
