// The file information window: the current file's path, sample rate, channels and length. The main
// window fills it and shows it; it has no handlers of its own.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TForm3;
}
class QLabel;
class QLineEdit;
class QPushButton;

class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr);
    ~TForm3() override;

    QPushButton *Button1;
    QLabel *Label1, *Label3, *Label4, *Label5;
    QLineEdit *Edit1;

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui::TForm3> ui;
};

extern TForm3 *Form3;
