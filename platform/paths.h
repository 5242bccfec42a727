// The files of the Pi that the service reads and the virtual board stands in
// for, each named once.
#pragma once

// The settings file: the fan's thresholds and the rest (service/Config.h).
#define HATMON_CONF_PATH "/etc/hatmon.conf"
