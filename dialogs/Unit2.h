// The About window: the program's icon, name, version, the maker's contact details and a short
// description. A click on the text opens the web site.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TForm2;
}
class QLabel;
class QPushButton;

// The maker's contact details, fixed when the program is built.
extern const char *const AboutWebSite;
extern const char *const AboutEmail;
extern const char *const AboutImNumber;

class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

    QLabel *Label1, *Image1;
    QPushButton *BtnOK;

public slots:
    void FormCreate();
    void Label1Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui::TForm2> ui;
};

extern TForm2 *Form2;
