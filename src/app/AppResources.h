#pragma once

class QApplication;

// The program's own images (application icon, message icons, the remove image) are compiled
// into the app library; this makes them available to the program that links it.
void loadAppResources();

// The application-wide look and behaviour shared by the program and its tests: the icon, a
// Chinese font for the Chinese texts, the text-field shortcuts.
void configureApplication(QApplication &app);
