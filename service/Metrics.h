// The service's figures for Prometheus: a file in the text exposition format
// that node_exporter's textfile collector serves, rewritten each cycle. It is
// written whole under another name in the same folder and then renamed over
// the last one, so a reader finds the last file or the new one, never a part.
// Off unless a folder is given: then no file and no OS call.
#pragma once

#include <stdint.h>

#include "Config.h"

#define METRICS_FILE "hatmon.prom"
// Not *.prom, so the collector passes it by while it is being written.
#define METRICS_TEMP_FILE "hatmon.prom.tmp"

// Turns the file on in `folder`, or off for "", as at a fresh start; on, it
// reads the start time (one OS call). `fan` are the thresholds in force.
void METRICS_Start(const char *folder, struct FanThresholds fan);
// 1 once METRICS_Start was given a folder.
bool METRICS_On(void);
// The file for the cycle that has just switched the fan and sent the frame,
// with its temperature reading (negative when it failed). A file that cannot
// be written is one console line when that starts and one when it is written
// again; it is tried again each cycle.
void METRICS_Write(int32_t temperature);
