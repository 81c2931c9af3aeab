#pragma once

// The daemon's name as launchd and the clients know it.
inline constexpr char kPellorixServiceName[] = "com.velmora.Pellorix";
