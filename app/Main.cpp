/*
 * Starts the program with FirmwareUpdateApplication as its JUCE application class.
 */
#include "app/FirmwareUpdateApplication.h"

START_JUCE_APPLICATION (Larkspur::FirmwareUpdateApplication)
