// The detail screen's "Public profile" section, for an employee the organization publishes as a
// template: the listing line, then the media panels. Nothing shows until the template is found.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { EmployeesClient } from './client';
import { IntroVideosPanel } from './IntroVideosPanel';
import { ModelForHires } from './ModelForHires';
import type { FetchFunction } from '../api/apiFetch';
import { PicturePanel } from './PicturePanel';
import {
  kSiteName,
  listingLine,
  lookupTemplate,
  publicProfileContext,
  readTemplateProfile,
  type PublishedTemplate,
  type TemplateLookup,
  type TemplateProfile,
} from './publicProfile';
import './publicProfile.css';

export interface PublicProfileSectionProps {
  client: EmployeesClient;
  deploymentId: string;
  // Hired employees have no public profile of their own.
  hired: boolean;
  // The active profile's organization; null until it is known.
  organization: { id: string; name: string | null } | null;
  profileId: () => string | null;
  // The host's template lookup (null while it runs); without it the section looks the template up itself.
  lookup?: TemplateLookup | null;
  apiBase?: string;
  site?: string;
  measure?: (blob: Blob) => Promise<{ width: number; height: number } | null>;
  // The intro videos' vendor (the page's shared one unless given).
  vendor?: { fetch: FetchFunction; apiBase: string };
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
export const kProfileCheckFailed = "The public profile could not be checked. Reload the Employee to try again; if it keeps failing, check your connection.";
const kPictureLoadFailed = 'The current picture could not be loaded. Reload the Employee to try again.';

export function PublicProfileSection(props: PublicProfileSectionProps) {
  const { client, deploymentId, hired, organization } = props;
  const organizationId = organization?.id ?? '';
  const hosted = props.lookup !== undefined;
  const [ownLookup, setLookup] = useState<TemplateLookup | null>(null);
  const lookup = hosted ? (props.lookup ?? null) : ownLookup;

  useEffect(() => {
    setLookup(null);
    if (hosted || hired || organizationId === '') return;
    const controller = new AbortController();
    void lookupTemplate(client, organizationId, deploymentId, controller.signal).then((result) => {
      if (!controller.signal.aborted) setLookup(result);
    });
    return () => controller.abort();
  }, [client, organizationId, deploymentId, hired, hosted]);

  if (hired || organizationId === '' || lookup === null) return null;
  if (lookup.error !== null) {
    return (
      <p role="alert" className="public-profile-error">
        {kProfileCheckFailed}
      </p>
    );
  }
  if (lookup.found === null) return null;
  return <PublishedProfile {...props} template={lookup.found} />;
}

function PublishedProfile({
  client,
  template,
  organization,
  profileId,
  apiBase,
  site = kSiteName,
  measure,
  vendor,
}: PublicProfileSectionProps & { template: PublishedTemplate }) {
  const [profile, setProfile] = useState<TemplateProfile | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const reads = useRef(0);
  const context = publicProfileContext(template, organization?.name, site);
  const listing = listingLine(template, site);

  const readProfile = useCallback(async () => {
    const mine = ++reads.current;
    try {
      const read = await readTemplateProfile(client, template, apiBase);
      if (mine !== reads.current) return;
      setProfile(read);
      setLoadError(null);
    } catch (error) {
      if (mine !== reads.current) return;
      setProfile(null);
      console.warn('[Employees] reading the public profile failed:', messageOf(error));
      setLoadError(kPictureLoadFailed);
    }
  }, [client, template, apiBase]);

  useEffect(() => {
    void readProfile();
    return () => {
      reads.current += 1;
    };
  }, [readProfile]);

  return (
    <section aria-label="Public profile" className="public-profile">
      <h3>Public profile</h3>
      <p className="public-profile-hint">
        Full-length picture and intro videos for {template.displayName} on {site}. Neither is required. The Employee's page and the home page's video strip
        play video 1, or show the full-length picture when there is no video. Every catalog card shows the full-length picture.
      </p>
      <p className="public-profile-listing" data-listed={listing.listed}>
        {listing.text}
      </p>
      {loadError !== null ? (
        <p role="alert" className="public-profile-error">
          {loadError}
        </p>
      ) : null}
      <PicturePanel
        client={client}
        template={template}
        context={context}
        pictureUrl={profile?.avatarUrl ?? null}
        profileId={profileId}
        onChanged={() => void readProfile()}
        {...(measure === undefined ? {} : { measure })}
      />
      <IntroVideosPanel {...context} {...(vendor === undefined ? {} : { vendor })} />
      <ModelForHires
        client={client}
        organizationId={context.organizationId}
        organizationName={context.organizationName}
        template={{ organizationId: context.organizationId, slug: context.slug, displayName: context.displayName }}
      />
    </section>
  );
}
