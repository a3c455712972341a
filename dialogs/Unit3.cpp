/*
 * Builds the file information window from its form and publishes the form's widgets as plain
 * pointers for other code to fill.
 */
#include "Unit3.h"

#include "Dialogs.h"
#include "ui_Unit3.h"

TForm3 *Form3 = nullptr;

TForm3::TForm3(QWidget *parent) : QDialog(parent), ui(std::make_unique<Ui::TForm3>()) {
    ui->setupUi(this);
    setFixedWindowFlags(this);
    Button1 = ui->Button1;
    Label1 = ui->Label1;
    Label3 = ui->Label3;
    Label4 = ui->Label4;
    Label5 = ui->Label5;
    Edit1 = ui->Edit1;
}

// Defined here, where Ui::TForm3 is complete, as unique_ptr needs for deleting it.
TForm3::~TForm3() = default;

// The labels fit their texts, which change before every showing.
void TForm3::showEvent(QShowEvent *event) {
    for (QLabel *label : {Label1, Label3, Label4, Label5}) label->adjustSize();
    QDialog::showEvent(event);
}
