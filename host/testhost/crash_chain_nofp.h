// The sample host's chain built without frame pointers:
// NofpLevel1 -> NofpLevel2 -> NofpCrash (read of kBadReadAddress).
#pragma once

int NofpLevel1(int value);
int NofpLevel2(int value);
int NofpCrash(int value);
