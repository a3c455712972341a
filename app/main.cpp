// The program: one process, one UI thread, three windows and the message loop.
#include "DecoderProcess.h"
#include "EndOnSignal.h"
#include "Fonts.h"
#include "Glyphs.h"
#include "Mpris.h"
#include "Program.h"
#include "SessionBus.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QApplication>

int main(int argc, char **argv) {
    neverLaunchASessionBus();
    // The decoders' parent loads the program's libraries while the toolkit starts, rather than after
    // the first song is found.
    audio::startDecoders();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral(QARVEL_NAME));
    // No window is shown at start; the tray icon is the way in. Closing the main window ends the
    // program through its own close handling, not through "last window closed".
    QApplication::setQuitOnLastWindowClosed(false);
    endOnSignal();
    QApplication::setWindowIcon(programIcon());
    installFontFallbacks();
    installChineseToolkitTexts();

    TForm1 form1(systemAudio());
    Form1 = &form1;
    TForm2 form2(&form1);
    Form2 = &form2;
    TForm3 form3(&form1);
    Form3 = &form3;
    // The keyboard's media keys and the desktop's media controls.
    Mpris mpris(form1);
    form1.ShowUnlessTrayComes();
    return app.exec();
}
