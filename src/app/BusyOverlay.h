#pragma once

class QWidget;

// The busy spinner placed over a view. Every show adds a further spinner in the middle of the
// view; one hide removes all spinners that are direct children of the view, whoever put them
// there.
class BusyOverlay
{
public:
    static void show(QWidget *view);
    static void hide(QWidget *view);
};
