/*
 * Gives the program's version as a single text macro.
 */
#pragma once

#define VKO_VERSION_TEXT "1.0.0.0"
