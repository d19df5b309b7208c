// How the output lists name the wave output devices, and how a name chosen
// there (possibly saved in an earlier run, when the devices were
// different) finds its wave-out device again at every receive attempt.
//
// A device's name is what the system reports for it (szPname; a sink's
// description on PulseAudio). Two devices reporting the same name get a
// suffix that tells them apart: " [1 de 2]", " [2 de 2]", counted among the
// devices of that name in device order. A uniquely named device is listed
// by its plain name, as it always was, so a name saved in config.ini keeps
// finding it.
//
// A receive link plays only on the device whose name the operator chose.
// Device identifiers are positions (winmm's, and the sinks in index order),
// and they shift when a device before it goes away: the link looks its
// device up by name at every attempt, and while the name is not listed the
// attempt fails and the next one looks again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wave_out.h"
#include "base/error.h"

namespace audio {

// First item of each output list: the system's default (WAVE_MAPPER).
inline constexpr std::string_view kSystemDefaultOutput = "Padrão do sistema";

// What a driver's listing gives: one entry per device identifier, nullopt
// where the capability query failed.
using WaveOutListing = std::vector<std::optional<std::string>>;

// The list names of the devices, in device order, devices whose query
// failed left out.
std::vector<std::string> waveOutputNames(const WaveOutListing& devices);

// The device identifier for an output list choice within `devices`:
// kSystemDefaultOutput (or nothing) is kWaveMapper; a name of the list the
// device it names; anything else "saída de áudio não encontrada: <name>".
base::Result<std::uint32_t> waveOutputID(const WaveOutListing& devices, std::string_view name);

// The same, asking the driver for its devices now. When the sound system
// cannot be asked at all (Linux: no sound server answers), a named device
// is "servidor de som não encontrado" rather than missing.
base::Result<std::uint32_t> waveOutputID(WaveOutDriver& driver, std::string_view name);

}  // namespace audio
