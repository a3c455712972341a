// The toolkit's own texts in Chinese: the open dialog's labels and buttons, a message box's "OK", the
// context menu of a text field. The program speaks Chinese whatever the system's language, so the
// toolkit must too.
#pragma once

// Loads Qt's Chinese translation into the running application and makes Chinese the default locale.
// False when no translation could be found (the texts then stay the toolkit's English).
bool installChineseToolkitTexts();

class QFileDialog;

// The file dialog's columns in Chinese as well: a folder's type, which the toolkit leaves "Folder", and
// the dates, which it writes in the system's format whatever the program's language.
void showFileColumnsInChinese(QFileDialog *dialog);
