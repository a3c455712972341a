// Where no session bus is named, the D-Bus library starts one of its own ("autolaunch": dbus-launch and a
// dbus-daemon) that outlives the program, on a machine where nobody logged in to a session. The program
// never does that: without a session bus it runs without one, as with a bus that does not answer.
#pragma once

// Call first thing in main, before anything asks for the session bus.
void neverLaunchASessionBus();
