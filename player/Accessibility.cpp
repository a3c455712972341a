/*
 * Gives screen readers better words for some widgets: installAccessibility registers describe with
 * Qt, which then calls it with a class name and an object whenever it needs an interface.
 */
#include "Accessibility.h"

#include <QAccessibleWidget>
#include <QLabel>

namespace {

// A label read as "what: value".
class ValueLabel : public QAccessibleWidget {
public:
    explicit ValueLabel(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        const auto *label = static_cast<const QLabel *>(object());
        if (t == QAccessible::Name) return label->accessibleDescription() + QStringLiteral("：") + label->text();
        return QAccessibleWidget::text(t);
    }
};

// Qt tries an object's class name first and then its base classes, so subclasses of QLabel arrive
// here too. A nullptr leaves the object to Qt's other factories.
QAccessibleInterface *describe(const QString &key, QObject *object) {
    if (!object->isWidgetType()) return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (key == QLatin1String("TForm1")) return new QAccessibleWidget(widget, QAccessible::Window);
    if (key == QLatin1String("QLabel") && !widget->accessibleDescription().isEmpty())
        return new ValueLabel(static_cast<QLabel *>(widget));
    return nullptr;
}

}  // namespace

void installAccessibility() {
    // The static's initialiser runs once, so repeated calls register describe only once.
    static const bool installed = [] {
        QAccessible::installFactory(describe);
        return true;
    }();
    (void)installed;
}
