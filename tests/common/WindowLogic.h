#pragma once

#include "app/RunPresenter.h"
#include "service/ServiceClient.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

// The main window's logic without its widgets, held as the window holds it: the choices of the
// next run, the publishing engine, and the presenter that turns its events into what the window
// shows. Tests drive it as the window's controls would.
struct WindowLogic
{
    explicit WindowLogic(ServiceClient &service)
        : choices(service.deployment())
        , run(service)
        , presenter(run, choices)
    {
    }

    // The run's next step now, as a started run takes it; with no run started it takes the
    // choices and storage settings of now.
    void tick()
    {
        if (!run.isRunActive())
            run.setSettings(choices.runSettings(presenter.storageSettings()));
        run.publishNext();
    }

    RunChoices choices;
    PublishRun run;
    RunPresenter presenter;
};
