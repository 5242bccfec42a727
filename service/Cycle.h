// The service's start-up and its status cycle, as main runs them; the
// benchmarks run these very functions.
#pragma once

// After the stop is armed: the one-instance lock taken (status 1 when
// another service holds it), the fan's thresholds read, the device layer and the
// panel started, the screen cleared, and the fan's start-up pulse; then,
// under a service manager, ready.
void SERVICE_Start(void);
// One status cycle: the temperature and the addresses read, the screen drawn
// and sent with the fan switched by the thresholds, under a service manager
// the status line and the watchdog's ping, then the cycle's pause.
// With a dark time or the shift in force, the same work, but in the dark the
// frame is not sent and the display goes off by its own command; lit again,
// the frame goes first and then the display-on; with the shift, the picture
// is moved on its walk.
void SERVICE_Cycle(void);
