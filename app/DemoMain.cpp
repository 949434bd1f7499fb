/*
 * Starts the program with DemoApplication as its JUCE application class.
 */
#include "app/DemoApplication.h"

START_JUCE_APPLICATION (Larkspur::DemoApplication)
