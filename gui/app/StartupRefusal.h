#pragma once
// What the configuration program says when it cannot go on at its start: a state root
// that holds no server settings is not set up yet, which is not a matter of rights, so
// the text points to the setup instead of telling the user they are not permitted.
#include <QString>

#include <string>

namespace gui::app {

enum class ServerKeyState {
  Readable,  // the server's key is there and this user may read it
  Missing,   // the state root holds no server settings: not set up
  Refused,   // there, but this user may not read it
};

// Opens the server's key for reading in the state root's registry.
ServerKeyState serverKeyState();

// The warning for a state that stops the start; empty for Readable.
QString startupRefusalText(ServerKeyState state, const std::string& stateRoot);

}  // namespace gui::app
