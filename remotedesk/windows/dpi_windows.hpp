// DPI awareness: the support application works in physical pixels.
#pragma once

namespace remotedesk {

// The system DPI, never below 96 (96 when the system cannot say).
unsigned systemDPI();

// Makes the process DPI aware: per-monitor v2, or the older system-wide awareness.
void setDPIAware();

// Makes the calling thread per-monitor DPI aware (v2); where that is missing or fails, the
// whole process (setDPIAware).
void setThreadDPIAware();

}  // namespace remotedesk
