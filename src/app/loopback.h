#pragma once

// The two ways the hand-over reaches a running agent's page on 127.0.0.1: probing its port and
// asking it to quit. Plain connections straight to the loopback address: no proxy of the
// environment or the system is ever involved.

namespace crv::app {

// True when a connection attempt to 127.0.0.1:port fails within 300 ms (nothing answers); a
// connection that is made is closed at once.
bool portFree(int port);

// Sends POST /api/quit with the body "{}" and the headers X-Requested-With "crv-agent" and
// Content-Type "application/json" (and no Origin), reads the answer to its end and closes the
// connection, all within 2 seconds. Every failure is ignored.
void postQuit(int port);

}  // namespace crv::app
